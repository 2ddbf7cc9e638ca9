// A thin typed layer over yaml-cpp: strict scalar getters, duplicate-key refusal and merge
// keys, with error texts that name the key path and the position in the file.
#pragma once

#include <yaml-cpp/yaml.h>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin::yaml {

using Result = std::expected<void, std::string>;

// "{path}: {message} at line L column C", L and C counted from 1.
std::string error_at(const YAML::Node& node, std::string_view path, std::string_view message);

Result read(const YAML::Node& node, std::string_view path, std::uint64_t& out);
Result read(const YAML::Node& node, std::string_view path, std::uint32_t& out);
Result read(const YAML::Node& node, std::string_view path, std::uint8_t& out);
Result read(const YAML::Node& node, std::string_view path, float& out);
Result read(const YAML::Node& node, std::string_view path, double& out);
Result read(const YAML::Node& node, std::string_view path, bool& out);
Result read(const YAML::Node& node, std::string_view path, std::string& out);
Result read(const YAML::Node& node, std::string_view path, std::optional<std::string>& out);
Result read(const YAML::Node& node, std::string_view path, std::optional<std::uint64_t>& out);
Result read(const YAML::Node& node, std::string_view path, std::vector<std::string>& out);

// The declared keys of one record. Reading a mapping applies merge keys (explicit keys win),
// refuses a key written twice, ignores undeclared keys and checks required ones.
class Fields {
public:
    using Reader = std::function<Result(const YAML::Node&, const std::string&)>;

    template <class T>
    Fields& add(std::string_view key, T& target, bool required = false) {
        entries_.push_back({key, required, [&target](const YAML::Node& n, const std::string& p) {
                                return read(n, p, target);
                            }});
        return *this;
    }
    Fields& add_reader(std::string_view key, Reader reader) {
        entries_.push_back({key, false, std::move(reader)});
        return *this;
    }

    // `what` names the record in type errors ("struct ServerConfig").
    Result read_map(const YAML::Node& node, std::string_view path, std::string_view what) const;

private:
    struct Entry {
        std::string_view key;
        bool required;
        Reader reader;
    };
    std::vector<Entry> entries_;
};

// While one lives on a thread, reading a mapping reports each key its record does not declare
// (which is still ignored), naming the nearest declared key.
class UndeclaredKeys {
public:
    UndeclaredKeys();
    ~UndeclaredKeys();
    UndeclaredKeys(const UndeclaredKeys&) = delete;
    UndeclaredKeys& operator=(const UndeclaredKeys&) = delete;
    // One line per undeclared key, in file order.
    std::vector<std::string> take() { return std::move(lines_); }

private:
    friend class Fields;
    std::vector<std::string> lines_;
    UndeclaredKeys* outer_;
};

// The number of single-byte edits between two texts.
std::size_t edit_distance(std::string_view a, std::string_view b);

// "{parent}.{key}", or just the key at the root.
std::string join_path(std::string_view parent, std::string_view key);

}  // namespace talvorin::yaml
