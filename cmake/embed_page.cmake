# Turns the live page (INPUT) into a C++ source (OUTPUT) that returns it from ui_page_html(),
# so the binary carries the page and nothing needs building by hand.
file(READ "${INPUT}" content)
string(FIND "${content}" ")talvorin_page\"" clash)
if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${INPUT} holds the raw string's closing delimiter")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from src/server/ui_page.html by cmake/embed_page.cmake.\n"
    "#include \"server/ui_page.hpp\"\n\nnamespace talvorin {\n\n"
    "std::string_view ui_page_html() {\n    static constexpr std::string_view kPage = R\"talvorin_page(")
file(APPEND "${OUTPUT}.tmp" "${content}")
file(APPEND "${OUTPUT}.tmp" ")talvorin_page\";\n    return kPage;\n}\n\n}  // namespace talvorin\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
