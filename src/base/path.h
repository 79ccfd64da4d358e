// Paths as text: lexical cleaning and joining look at no file.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base::path {

// The shortest equivalent path: runs of "/" become one, "." elements go, each ".." removes the
// element before it (a ".." right after the root is dropped; leading ".." of a relative path
// stay), no trailing "/" except for the root, and "" becomes ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::string_view a, std::string_view b, std::string_view c);
std::string Join(std::string_view a, std::string_view b, std::string_view c, std::string_view d);

bool IsAbs(std::string_view path);

// The path made absolute against the current working directory, and cleaned. Fails only when
// the path is relative and the working directory cannot be read.
Result<std::string> Abs(std::string_view path);

// The text after the last "/", or the whole path when it holds none (no cleaning).
std::string_view LastElement(std::string_view path);

// Everything but the last element, cleaned ("." for a bare name, "/" for "/x").
std::string Dir(std::string_view path);

// The working directory, read now.
Result<std::string> Getwd();

}  // namespace base::path
