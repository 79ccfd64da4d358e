// Shared by the files that ask CUPS (cups_status.cpp, cups_printers.cpp): the connection's
// state and the asking of one question. Not for other folders.
#pragma once

#include <cups/cups.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "print/cups_status.h"

namespace print {

struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using HttpPtr = std::unique_ptr<http_t, HttpClose>;
using IppPtr = std::unique_ptr<ipp_t, IppDelete>;

struct CupsConnection::State {
  HttpPtr http;
  // Set once CUPS could not be reached, or left a question without an answer: the text that
  // follows the question's own name in the error of every later question.
  std::optional<std::string> gone;
};

namespace cups_internal {

// Sends the request (taking it) on the connection, made at the first question, and returns the
// answer, or why there is none ("<what>: ..."; kind kNotFound for IPP's not-found).
base::Result<IppPtr> Ask(CupsConnection::State& c, ipp_t* request, std::string_view what);
// The connection, made if need be (nullptr once CUPS could not be reached): for the libcups
// calls that take one (the destination API). `what` names the question in the error.
base::Result<http_t*> Http(CupsConnection::State& c, std::string_view what);
// A request with the operation, printer-uri and requesting-user-name.
ipp_t* NewRequest(ipp_op_t op, const std::string& uri);
void RequestAttributes(ipp_t* request, std::initializer_list<const char*> names);
// The keywords (or names) of an attribute, without "none".
std::vector<std::string> Keywords(ipp_attribute_t* attr);

}  // namespace cups_internal
}  // namespace print
