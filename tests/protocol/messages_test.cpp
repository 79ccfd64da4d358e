/*
 * Pins the JSON text written for a hello message and the rules for reading transfer metadata and
 * error messages back from JSON. The writing tests compare whole strings, then parse the output
 * again with a separate JSON library. Most metadata tests are tables run by one helper, which
 * starts from a fully set record and compares the whole record afterwards, so a field changed by
 * mistake shows as clearly as one not set. Broken JSON must change nothing, while a well-formed
 * object with a wrong value still fills its other fields and reports an error.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <functional>
#include <ostream>

#include "support/test_util.h"

namespace protocol {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of the
// type. The output is forced to ASCII and invalid UTF-8 is replaced, because the library's default
// handler would throw while a failed comparison is being printed.
void PrintTo(const TransferMetaPayload& m, std::ostream* os) {
  *os << nlohmann::json{{"uuid", m.TransferUUID}, {"filename", m.Filename},
                        {"mime", m.MimeType},     {"size", m.FileSize},
                        {"print", m.IsPrint},     {"printer", m.PrinterID},
                        {"copies", m.Copies}}
             .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace protocol

namespace {

using protocol::ErrorPayload;
using protocol::TransferMetaPayload;

using testing_util::AsBytes;

// ----------------------------------------------------------------------------------------------
// Writing

TEST(MarshalHello, Layout) {
  // Member order and the absence of spaces are part of the expectation. With no printers the list
  // is written as [], not as null and not left out.
  EXPECT_EQ(protocol::Marshal({"key-1", "1.0", {}}),
            R"({"client_key":"key-1","version":"1.0","printers":[]})");
  EXPECT_EQ(protocol::Marshal({"", "", {}}), R"({"client_key":"","version":"","printers":[]})");
  EXPECT_EQ(protocol::Marshal({"k", "1.0",
                               {{"office", "Office", "HP_LaserJet"},
                                {"", "Label printer", "Zebra"}}}),
            R"({"client_key":"k","version":"1.0","printers":[)"
            R"({"id":"office","name":"Office","system_name":"HP_LaserJet"},)"
            R"({"id":"","name":"Label printer","system_name":"Zebra"}]})");
}

// Beyond what JSON demands, <, >, & and the separators U+2028 and U+2029 are escaped too. Other
// valid non-ASCII text goes out as raw UTF-8.
TEST(MarshalHello, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;  // between the quotes
  } cases[] = {
      {"plain-key_01 /.:'", "plain-key_01 /.:'"},
      {R"(a"b\c)", R"(a\"b\\c)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\0\x01\x0b\x1b\x1f", 5), R"(\u0000\u0001\u000b\u001b\u001f)"},
      {"\x7f", "\x7f"},  // DEL is not escaped
      // Nor are the C1 controls, U+0080 to U+009F.
      {"\xC2\x80|\xC2\x9F", "\xC2\x80|\xC2\x9F"},
      {"<script>&amp;", R"(\u003cscript\u003e\u0026amp;)"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"(\u2028|\u2029)"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xE2\x80\x94 \xC2\x85",
       "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xE2\x80\x94 \xC2\x85"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD stays as it is
      // Each byte of invalid UTF-8 becomes the escaped replacement character.
      {"a\xFF" "b", R"(a\ufffdb)"},
      {"\xE2\x82", R"(\ufffd\ufffd)"},
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"\xC0\xAF<", R"(\ufffd\ufffd\u003c)"},
      {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
  };
  for (const Case& c : cases) {
    // The same string is used as the client key and as a printer's id, so the top level and the
    // nested list must escape alike.
    const std::string json = protocol::Marshal({c.in, "1.0", {{c.in, "n", "s"}}});
    EXPECT_EQ(json, R"({"client_key":")" + c.want + R"(","version":"1.0","printers":[{"id":")" +
                        c.want + R"(","name":"n","system_name":"s"}]})")
        << "input: " << nlohmann::json(c.in).dump(-1, ' ', true,
                                                    nlohmann::json::error_handler_t::replace);
    // Whatever went in, a strict JSON reader takes what comes out.
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    // With exceptions turned off, a parse error comes back as a discarded value.
    ASSERT_FALSE(parsed.is_discarded()) << json;
    // Replacing invalid bytes loses them, so those inputs cannot round-trip. A real U+FFFD is
    // written raw, not as an escape, and so is still compared.
    if (c.want.find("\\ufffd") == std::string::npos) {
      EXPECT_EQ(parsed["client_key"].get<std::string>(), c.in);
    }
  }
}

// ----------------------------------------------------------------------------------------------
// Reading

// A record with every field set, so that a field left alone shows.
TransferMetaPayload Before() {
  // The print flag is true here, so a case has to send false to show that the flag was read.
  return {"old-uuid", "old.pdf", "old/mime", 111, true, "old-printer", 7};
}

// Describes an expected record by its differences from the starting one. Fields the change does
// not mention are thereby required to keep their old values.
TransferMetaPayload After(const std::function<void(TransferMetaPayload&)>& change) {
  TransferMetaPayload m = Before();
  change(m);
  return m;
}

// The expected record counts on failure too, since a call that reports an error may still have set
// fields.
struct MetaCase {
  const char* name;
  std::string json;
  TransferMetaPayload want;
  std::string error;  // empty: success
};

// Each case gets a fresh starting record, and no check ends the loop, so one run shows all the
// failing cases.
void RunMetaCases(const std::vector<MetaCase>& cases) {
  for (const MetaCase& c : cases) {
    TransferMetaPayload got = Before();
    auto st = protocol::Unmarshal(AsBytes(c.json), got);
    // Compared before the status is looked at, so partly filled records are checked for failing
    // cases as well.
    EXPECT_EQ(got, c.want) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      EXPECT_FALSE(st) << c.name;
      // An asterisk asks for some error without fixing its text. The status is tested again
      // because a failed EXPECT does not stop the function, and a success has no error to read.
      if (!st && c.error != "*") {
        EXPECT_EQ(st.error().message(), c.error) << c.name;
      }
    }
  }
}

TEST(UnmarshalMeta, Members) {
  // Duplicates are settled by position, not by how exactly they are spelled. For copies 1, copies
  // 2, Copies 4 the result is 4; preferring the exact name would give 2.
  RunMetaCases({
      {"all members",
       R"({"transfer_uuid":"5f0c","filename":"a.pdf","mime_type":"application/pdf",)"
       R"("file_size":2048,"is_print":false,"printer_id":"office","copies":2})",
       {"5f0c", "a.pdf", "application/pdf", 2048, false, "office", 2},
       ""},
      {"missing members leave their fields", R"({"copies":3})",
       After([](auto& m) { m.Copies = 3; }), ""},
      {"empty object", "{}", Before(), ""},
      {"null leaves the field",
       R"({"filename":null,"file_size":null,"is_print":null,"copies":0})",
       After([](auto& m) { m.Copies = 0; }), ""},
      {"unknown members ignored",
       R"({"extra":{"deep":[1,{"filename":"no"}]},"list":[],"filename":"b.txt","n":1.5e300})",
       After([](auto& m) { m.Filename = "b.txt"; }), ""},
      {"case-insensitive names", R"({"FileName":"c.doc","FILE_SIZE":5,"Is_Print":false})",
       After([](auto& m) {
         m.Filename = "c.doc";
         m.FileSize = 5;
         m.IsPrint = false;
       }),
       ""},
      {"long s folds to s", "{\"file_\xC5\xBFize\":9,\"\\u017fize\":1}",
       After([](auto& m) { m.FileSize = 9; }), ""},
      {"no partial or fuzzy names", R"({"file":"x","filenames":"y","file name":"z","_copies":1})",
       Before(), ""},
      {"no other Unicode case", "{\"f\xC4\xB0lename\":\"x\",\"\xEF\xBD\x83opies\":1}", Before(),
       ""},
      {"last duplicate wins", R"({"copies":1,"COPIES":2,"copies":3})",
       After([](auto& m) { m.Copies = 3; }), ""},
      {"last duplicate wins, any case", R"({"copies":1,"copies":2,"Copies":4})",
       After([](auto& m) { m.Copies = 4; }), ""},
      {"whitespace around tokens", " \t\r\n{ \"copies\" : 5 , \"is_print\" :false }\n",
       After([](auto& m) {
         m.Copies = 5;
         m.IsPrint = false;
       }),
       ""},
  });
}

// An integer field accepts only integer notation, so 2.0 and 1e3 are refused although their values
// are whole, while -0 reads as 0. The error quotes the number as it stood in the input, so the
// reader must keep the original text: going through a double would turn 1E+3 into something else.
TEST(UnmarshalMeta, Numbers) {
  // A refused number does not stop the reading: file_size one above the int64 maximum keeps its
  // old 111, yet copies after it is still set to 1. In the last case the message must quote 2.5,
  // not the 1e400 that an unknown member held just before.
  RunMetaCases({
      {"int64 max", R"({"file_size":9223372036854775807})",
       After([](auto& m) { m.FileSize = INT64_MAX; }), ""},
      {"int64 min", R"({"file_size":-9223372036854775808})",
       After([](auto& m) { m.FileSize = INT64_MIN; }), ""},
      {"negative zero", R"({"copies":-0})", After([](auto& m) { m.Copies = 0; }), ""},
      {"negative copies", R"({"copies":-2})", After([](auto& m) { m.Copies = -2; }), ""},
      {"above int64", R"({"file_size":9223372036854775808,"copies":1})",
       After([](auto& m) { m.Copies = 1; }),
       "json: cannot unmarshal number 9223372036854775808 into field "
       "TransferMetaPayload.file_size of type int64"},
      {"below int64", R"({"file_size":-9223372036854775809})", Before(),
       "json: cannot unmarshal number -9223372036854775809 into field "
       "TransferMetaPayload.file_size of type int64"},
      {"beyond 64 bits", R"({"file_size":123456789012345678901234567890})", Before(), "*"},
      {"fraction", R"({"copies":1.5,"filename":"x"})",
       After([](auto& m) { m.Filename = "x"; }),
       "json: cannot unmarshal number 1.5 into field TransferMetaPayload.copies of type int64"},
      {"whole number written with a fraction", R"({"copies":2.0})", Before(),
       "json: cannot unmarshal number 2.0 into field TransferMetaPayload.copies of type int64"},
      {"exponent", R"({"copies":1e3})", Before(),
       "json: cannot unmarshal number 1e3 into field TransferMetaPayload.copies of type int64"},
      {"signed upper-case exponent", R"({"file_size":1E+3})", Before(),
       "json: cannot unmarshal number 1E+3 into field TransferMetaPayload.file_size of type int64"},
      {"negative zero with a fraction", R"({"copies":-0.0})", Before(),
       "json: cannot unmarshal number -0.0 into field TransferMetaPayload.copies of type int64"},
      {"below the smallest double", R"({"n":1e-400,"copies":1e-400})", Before(),
       "json: cannot unmarshal number 1e-400 into field TransferMetaPayload.copies of type int64"},
      // Valid JSON beyond the range of a double: refused by the field, ignored elsewhere.
      {"beyond a double", R"({"copies":1e400,"filename":"x"})",
       After([](auto& m) { m.Filename = "x"; }),
       "json: cannot unmarshal number 1e400 into field TransferMetaPayload.copies of type int64"},
      {"unknown members beyond a double", R"({"n":-1e400,"deep":[1E+999,2],"copies":4})",
       After([](auto& m) { m.Copies = 4; }), ""},
      {"a later number keeps its own text", R"({"n":1e400,"copies":2.5})", Before(),
       "json: cannot unmarshal number 2.5 into field TransferMetaPayload.copies of type int64"},
  });
}

// A value of the wrong type leaves its field alone, reading goes on, and the first such mistake is
// the one returned. With mime_type 1, copies "2" and filename "z", the filename is set and the
// error names mime_type. A caller that ignores the status would thus work with a mixture of old
// and new values.
TEST(UnmarshalMeta, WrongTypesAreSkippedAndReported) {
  RunMetaCases({
      {"string for a number", R"({"filename":"a.pdf","file_size":"12","copies":2})",
       After([](auto& m) {
         // The file size is missing here on purpose: the string "12" is not converted, so the old
         // 111 stays.
         m.Filename = "a.pdf";
         m.Copies = 2;
       }),
       "json: cannot unmarshal string into field TransferMetaPayload.file_size of type int64"},
      {"number for a bool", R"({"is_print":0})", Before(),
       "json: cannot unmarshal number into field TransferMetaPayload.is_print of type bool"},
      {"string for a bool", R"({"is_print":"false"})", Before(),
       "json: cannot unmarshal string into field TransferMetaPayload.is_print of type bool"},
      {"bool for a string", R"({"filename":true})", Before(),
       "json: cannot unmarshal bool into field TransferMetaPayload.filename of type string"},
      {"number for a string", R"({"printer_id":3})", Before(),
       "json: cannot unmarshal number into field TransferMetaPayload.printer_id of type string"},
      {"object for a string", R"({"filename":{"a":1},"copies":3})",
       After([](auto& m) { m.Copies = 3; }),
       "json: cannot unmarshal object into field TransferMetaPayload.filename of type string"},
      {"array for a number", R"({"copies":[1]})", Before(),
       "json: cannot unmarshal array into field TransferMetaPayload.copies of type int64"},
      {"the first mistake is reported", R"({"mime_type":1,"copies":"2","filename":"z"})",
       After([](auto& m) { m.Filename = "z"; }),
       "json: cannot unmarshal number into field TransferMetaPayload.mime_type of type string"},
      {"a later good duplicate still lands", R"({"copies":"2","copies":2})",
       After([](auto& m) { m.Copies = 2; }),
       "json: cannot unmarshal string into field TransferMetaPayload.copies of type int64"},
  });
}

// Every field takes the last member whose name matches it, spelled exactly or not; a later null
// leaves the earlier value, and a later value of the wrong type is reported all the same.
TEST(UnmarshalMeta, DuplicateNamesInEveryField) {
  // One field with two different valid values and one its type refuses, so that a single loop can
  // put all fields through the same four orders.
  struct Field {
    std::string name;
    std::string first, last, wrong;  // JSON values
    // Stores the C++ value that matches the JSON text in first or last, and must be kept in step
    // with those two.
    std::function<void(TransferMetaPayload&, bool last)> set;
  };
  // The print flag goes from false to true. Its starting value is true, so the case with a later
  // null can pass only if the first value, false, was stored and kept. For copies the wrong value
  // is a number, 5.0, refused for its notation.
  const std::vector<Field> fields = {
      {"transfer_uuid", R"("u1")", R"("u2")", "1",
       [](auto& m, bool last) { m.TransferUUID = last ? "u2" : "u1"; }},
      {"filename", R"("a.pdf")", R"("b.pdf")", "true",
       [](auto& m, bool last) { m.Filename = last ? "b.pdf" : "a.pdf"; }},
      {"mime_type", R"("a/a")", R"("b/b")", "[]",
       [](auto& m, bool last) { m.MimeType = last ? "b/b" : "a/a"; }},
      {"file_size", "2", "5", R"("5")", [](auto& m, bool last) { m.FileSize = last ? 5 : 2; }},
      {"is_print", "false", "true", "1", [](auto& m, bool last) { m.IsPrint = last; }},
      {"printer_id", R"("p1")", R"("p2")", "{}",
       [](auto& m, bool last) { m.PrinterID = last ? "p2" : "p1"; }},
      {"copies", "2", "5", "5.0", [](auto& m, bool last) { m.Copies = last ? 5 : 2; }},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    std::string upper = f.name;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF. Underscores pass through unchanged, as in FILE_SIZE.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Builds the object as text because the order and the repeated name matter; a JSON library
    // object would normally keep only one of two equal names.
    auto json = [](const std::string& a, const std::string& va, const std::string& b,
                   const std::string& vb) {
      return "{\"" + a + "\":" + va + ",\"" + b + "\":" + vb + "}";
    };
    // Captures the loop's field by reference, which is fine as it is called only within the same
    // pass.
    auto value = [&](bool last) { return After([&](auto& m) { f.set(m, last); }); };
    // For copies the first case reads {"copies":2,"COPIES":5} and expects 5. The wrong-type case
    // expects the first value together with an error, whose text is left open because it differs
    // from field to field.
    RunMetaCases({
        {"exact, then another case", json(f.name, f.first, upper, f.last), value(true), ""},
        {"another case, then exact", json(upper, f.first, f.name, f.last), value(true), ""},
        {"a later null", json(f.name, f.first, upper, "null"), value(false), ""},
        {"a later wrong type", json(f.name, f.first, f.name, f.wrong), value(false), "*"},
    });
  }
}

// Valid JSON of the wrong shape is an error against the whole value, so the message names no
// field. A bare null is the exception: it succeeds and changes nothing, as a null member does.
TEST(UnmarshalMeta, NotAnObject) {
  RunMetaCases({
      {"array", R"([{"filename":"x"}])", Before(),
       "json: cannot unmarshal array into value of type TransferMetaPayload"},
      {"string", R"("x")", Before(),
       "json: cannot unmarshal string into value of type TransferMetaPayload"},
      {"number", "12", Before(),
       "json: cannot unmarshal number into value of type TransferMetaPayload"},
      {"bool", "true", Before(),
       "json: cannot unmarshal bool into value of type TransferMetaPayload"},
      {"null sets nothing", "null", Before(), ""},
  });
}

// The whole text has to prove valid before a field is stored. In several inputs a complete
// filename member comes before the mistake, so a reader that stored fields as it went would leave
// new.pdf behind. Text after the closing brace counts as a mistake too, even a second valid
// object.
TEST(UnmarshalMeta, NotJsonSetsNothing) {
  const char* inputs[] = {
      "",
      "   ",
      "not json",
      "{",
      R"({"filename":"new.pdf")",
      R"({"filename":"new.pdf"} x)",
      R"({"filename":"new.pdf",})",
      R"({"filename":"new.pdf", oops})",
      R"({"filename":"new.pdf","copies":01})",
      R"({'filename':'new.pdf'})",
      "{\"filename\":\"new\npdf\"}",  // a raw control character in a string
      R"({"filename":"bad \q escape"})",
      R"({"filename":"\u12"})",
      "{\"filename\":\"new.pdf\"}\xFF",
      "\xEF\xBB\xBF{\"filename\":\"new.pdf\"}",  // a byte order mark
      R"({"filename":"new.pdf"}{"copies":1})",
      R"({/* note */"filename":"new.pdf"})",
  };
  for (const char* in : inputs) {
    // Made anew for each input, so a field set by one cannot hide or cause a failure in the next.
    TransferMetaPayload got = Before();
    auto st = protocol::Unmarshal(AsBytes(in), got);
    EXPECT_FALSE(st) << "input: " << in;
    EXPECT_EQ(got, Before()) << "input: " << in;
  }
}

TEST(UnmarshalMeta, StringContents) {
  using namespace std::string_literals;
  struct Case {
    // Mostly raw literals, so the backslashes reach the JSON reader and it does the unescaping,
    // not the C++ compiler.
    std::string json_value;  // between the quotes of "filename"
    std::string want;
  } cases[] = {
      {R"(a\u0000b.pdf)", "a\0b.pdf"s},  // a NUL is kept, not a terminator
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u00e9\u65e5\ud83d\ude00)", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
      {"caf\xC3\xA9.pdf", "caf\xC3\xA9.pdf"},
      // Invalid UTF-8 and unpaired surrogates are read as U+FFFD.
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82.pdf", "\xEF\xBF\xBD\xEF\xBF\xBD.pdf"},
      {R"(\ud800x)", "\xEF\xBF\xBDx"},
      {R"(\udc00\ud800)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(\ud800\u0041)", "\xEF\xBF\xBD" "A"},
      {R"(\\ud800)", "\\ud800"},  // an escaped backslash, not an escape
  };
  for (const Case& c : cases) {
    const std::string json = R"({"filename":")" + c.json_value + R"("})";
    // Starts empty rather than filled, as only the filename is compared here.
    TransferMetaPayload got;
    auto st = protocol::Unmarshal(AsBytes(json), got);
    ASSERT_TRUE(st) << json << ": " << st.error().message();
    EXPECT_EQ(got.Filename, c.want) << json;
  }
}

// Status and reason are independent. A missing or null reason succeeds with an empty string, so
// success does not promise a text to show, and a wrong type fails without wiping a string found
// before or after it.
TEST(UnmarshalError, Reason) {
  struct Case {
    std::string json;
    std::string want;
    // Kept apart from want because a failing call can still deliver a reason: with 5 and then "b"
    // the reason is b and the status is an error.
    bool ok;
  } cases[] = {
      {R"({"error":"unknown client key"})", "unknown client key", true},
      {R"({"Error":"busy","code":7})", "busy", true},
      {R"({"reason":"x"})", "", true},
      {R"({"error":"busy","n":1e400})", "busy", true},
      {"", "", false},
      {"<html>", "", false},
      {R"({"error":42})", "", false},
      {R"({"error":null})", "", true},
      // The last string counts, in any case; null and other types leave the reason alone.
      {R"({"error":"a","ERROR":"b"})", "b", true},
      {R"({"error":"a","error":null})", "a", true},
      {R"({"error":"a","error":5})", "a", false},
      {R"({"error":5,"Error":"b"})", "b", false},
  };
  for (const Case& c : cases) {
    ErrorPayload got;
    auto st = protocol::Unmarshal(AsBytes(c.json), got);
    // Neither check stops the loop, and the reason is compared after failures too.
    EXPECT_EQ(bool(st), c.ok) << c.json;
    EXPECT_EQ(got.Error, c.want) << c.json;
  }
}

}  // namespace
