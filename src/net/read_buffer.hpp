// The bytes of an upstream reply head that spans reads.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstring>
#include <memory>
#include <string_view>

namespace talvorin::net {

// Received bytes not yet parsed: one allocation that is compacted and grown in place.
class ReadBuffer {
public:
    std::size_t size() const { return end_ - begin_; }
    std::size_t capacity() const { return cap_; }
    std::string_view ready() const { return {data_.get() + begin_, size()}; }
    void consume(std::size_t n) {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }
    // Room for about `want` more bytes: what is buffered moves to the front first (usually a
    // line end or less), and the buffer grows only when less than half of `want` is free.
    boost::asio::mutable_buffer room(std::size_t want) {
        if (cap_ - end_ < want && begin_ > 0) {
            std::memmove(data_.get(), data_.get() + begin_, size());
            end_ -= begin_;
            begin_ = 0;
        }
        if (cap_ - end_ < want / 2 || cap_ == end_) {
            std::size_t cap = std::max(end_ + want, cap_ * 2);
            auto grown = std::make_unique_for_overwrite<char[]>(cap);
            if (end_ > 0) std::memcpy(grown.get(), data_.get(), end_);
            data_ = std::move(grown);
            cap_ = cap;
        }
        return {data_.get() + end_, cap_ - end_};
    }
    void commit(std::size_t n) { end_ += n; }
    // Gives the memory back once nothing is buffered: a waiting connection holds none.
    void release() {
        if (size() > 0) return;
        data_.reset();
        cap_ = begin_ = end_ = 0;
    }

private:
    std::unique_ptr<char[]> data_;
    std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace talvorin::net
