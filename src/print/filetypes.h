// Which received files the agent can print, decided by the file name's extension.
#pragma once

#include <string>
#include <string_view>

namespace print {

// The extension of the path's last element, dot included, lower-cased with Unicode's simple
// lower-case mapping; empty when the last element holds no dot. Only "/" separates elements.
std::string fileExt(std::string_view path);

// .pdf .jpg .jpeg .png (through lp/lpr) and .doc .docx (through soffice).
bool isSupportedDirectPrintExt(std::string_view ext);
bool isOfficeDoc(std::string_view ext);

// Unicode's simple lower-case mapping of one code point (itself when it has none).
char32_t SimpleLower(char32_t c);

}  // namespace print
