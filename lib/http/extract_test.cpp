/*
 * Checks the request readers against small tables of inputs and against one multipart body with
 * awkward content. Requests are built in memory, and run drives the awaitable readers to their
 * result, so no server is involved. The rejection cases compare statuses and exact texts, which
 * makes the wording part of what is fixed here. Case tables print their input or label on failure,
 * because one test covers many rows.
 */
#include "lib/http/extract.hpp"

#include "lib/http/testing.hpp"

#include <gtest/gtest.h>

namespace zv::http {
namespace {

using testing::run;
using namespace std::string_view_literals;

// Each refused row stops at a different point: "%" and "%4" are too short, "%zz" has no hex
// digits, and the last three decode to bytes that are not UTF-8. In "%C3%BC" the bytes 195 and 188
// together form one character.
TEST(PercentDecode, AcceptsWellFormedEscapesOnly) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  } cases[] = {
      {"plain", "plain"},
      {"a%20b+c", "a b+c"},
      {"%C3%BCber", "über"},
      {"%2e%2E", ".."},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%FF", std::nullopt},       // not UTF-8
      {"%C3", std::nullopt},       // cut sequence
      {"%ED%A0%80", std::nullopt}, // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(Urlencoded, ReadsPairsAsBrowsersWriteThem) {
  // The empty piece between "&&" leaves no pair, while "c" and "=e" each keep one with an empty
  // half. The byte from "%FF" becomes U+FFFD, which is EF BF BD in UTF-8.
  auto pairs = parse_urlencoded("a=1&&b=x+y%21&c&=e&d=%zz&f=%FF&g=a=b");
  FormPairs expected{{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"", "e"}, {"d", "%zz"}, {"f", "\xEF\xBF\xBD"}, {"g", "a=b"}};
  EXPECT_EQ(pairs, expected);
  // The result views a string in the temporary pairs. That works only because the comparison
  // happens within the same full expression.
  EXPECT_EQ(query_value(parse_urlencoded("step=1&step=2"), "step"), "2");
  EXPECT_EQ(query_value(pairs, "zz"), std::nullopt);
}

// An empty content_type leaves the header out altogether, which is how the "no type" case is made.
Request form_post(std::string body, std::string content_type) {
  Request req(Method::post, "/adm-auth.html", std::move(body));
  if (!content_type.empty()) req.set_header("content-type", content_type);
  return req;
}

TEST(ReadForm, RejectsWithTheReadersStatusesAndTexts) {
  struct Case {
    const char* what;
    Request request;
    std::optional<Status> status;  // nullopt: the form reads and has a password
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"body", form_post("password=se%20cret", "application/x-www-form-urlencoded; charset=UTF-8"), std::nullopt, "se cret"});
  cases.push_back({"no type", form_post("password=x", ""), Status::unsupported_media_type,
                   "Form requests must have `Content-Type: application/x-www-form-urlencoded`"});
  cases.push_back({"json", form_post("{}", "application/json"), Status::unsupported_media_type,
                   "Form requests must have `Content-Type: application/x-www-form-urlencoded`"});
  cases.push_back({"missing", form_post("user=a", "application/x-www-form-urlencoded"), Status::unprocessable_entity,
                   "Failed to deserialize form body: missing field `password`"});
  cases.push_back({"twice", form_post("password=a&password=b", "application/x-www-form-urlencoded"),
                   Status::unprocessable_entity, "Failed to deserialize form body: duplicate field `password`"});
  cases.push_back({"query", Request(Method::get, "/adm-auth.html?password=q"), std::nullopt, "q"});
  cases.push_back({"query missing", Request(Method::get, "/adm-auth.html"), Status::bad_request,
                   "Failed to deserialize form: missing field `password`"});
  // One byte over the default limit. The content type has to be right, since read_form checks it
  // before it reads the body and would answer 415 otherwise.
  Request big = form_post(std::string(kDefaultBodyLimit + 1, 'a'), "application/x-www-form-urlencoded");
  cases.push_back({"too big", std::move(big), Status::payload_too_large, "Request body is larger than the limit"});

  for (auto& c : cases) {
    auto form = run(read_form(c.request));
    // Joins both places of failure, reading the form and looking up the field, into one result.
    // The password is a view into form, so form must stay alive through the checks below.
    std::expected<std::string_view, FormRejection> password =
        form ? form->required("password") : std::unexpected(form.error());
    if (!c.status) {
      // Must be an ASSERT, because the next line dereferences password.
      ASSERT_TRUE(password.has_value()) << c.what << ": " << password.error().text();
      EXPECT_EQ(*password, c.text) << c.what;
      continue;
    }
    ASSERT_FALSE(password.has_value()) << c.what;
    EXPECT_EQ(password.error().status, *c.status) << c.what;
    EXPECT_EQ(password.error().text(), c.text) << c.what;
    auto res = password.error().response();
    EXPECT_EQ(res.body(), c.text);
    EXPECT_EQ(res[Field::content_type], "text/plain; charset=utf-8");
  }
}

TEST(CookieJar, ReadsEveryCookieHeaderAndTheLastOccurrenceWins) {
  Request req(Method::get, "/");
  // One header holds a plain cookie, a part without "=", a part with an empty name and one with
  // blanks around name and value. The second header repeats __session and must win over the first.
  req.head().insert(Field::cookie, "__session=first; aos=abc;broken; =x;  theme = dark ");
  req.head().insert(Field::cookie, "__session=second");
  auto jar = CookieJar::from(req);
  EXPECT_EQ(jar.get("__session"), "second");
  EXPECT_EQ(jar.get("aos"), "abc");
  EXPECT_EQ(jar.get("theme"), "dark");
  EXPECT_EQ(jar.get("broken"), std::nullopt);
  // The part "=x" must not have been stored under an empty name.
  EXPECT_EQ(jar.get(""), std::nullopt);
  EXPECT_EQ(CookieJar::from(Request(Method::get, "/")).get("aos"), std::nullopt);
}

TEST(CookieJar, ValuesOfOtherBytesThanVisibleAsciiAreMalformedParts) {
  struct Case {
    std::string header;
    std::optional<std::string_view> admin;
  };
  // Covers both edges of the accepted range: the space (0x20) lies just below it and 0x7f just
  // above. Quotes are visible ASCII and stay in the value, and an empty value is accepted because
  // it holds no refused byte.
  const std::vector<Case> cases = {
      {"admin_session=\xff", std::nullopt},
      {"admin_session=ab\xc3\xa9", std::nullopt},
      {"admin_session=a\x01b", std::nullopt},
      {"admin_session=a b", std::nullopt},
      {"admin_session=a\x7f", std::nullopt},
      {"admin_session=good; admin_session=\xff", "good"},  // the malformed part does not win
      {"admin_session=\xff; aos=ok", std::nullopt},
      {"admin_session=\"quoted\"", "\"quoted\""},
      {"admin_session=", ""},
  };
  for (const auto& c : cases) {
    Request req(Method::get, "/");
    req.head().insert(Field::cookie, c.header);
    auto jar = CookieJar::from(req);
    EXPECT_EQ(jar.get("admin_session"), c.admin) << c.header;
    // Applies to the one row where a good cookie follows the malformed one: the bad part is
    // skipped, not the whole header.
    if (c.header.ends_with("aos=ok")) {
      EXPECT_EQ(jar.get("aos"), "ok") << "the rest of the header is still read";
    }
  }
}

// The image content holds a near miss, CR LF "--Xy", which matches the first 6 bytes of the 7-byte
// delimiter and must stay content. The sv suffix keeps the full length; built from a plain char
// pointer, the view would end at the zero byte.
constexpr std::string_view kBody =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "Guitar lessons\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"image_file\"; filename=\"a;b.webp\"\r\n"
    "Content-Type: image/webp\r\n"
    "\r\n"
    "RIFF\r\n--Xy\x00\xff"
    "\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data\r\n"
    "\r\n"
    "nameless\r\n"
    "--XyZ--\r\n"
    "epilogue"sv;

// The default type quotes the boundary, so the tests that use it also depend on the quotes being
// removed.
Request multipart_post(std::string body, std::string_view type = "multipart/form-data; boundary=\"XyZ\"") {
  Request req(Method::post, "/en/add-offer.html?step=step1", std::move(body));
  req.set_header("content-type", type);
  return req;
}

TEST(Multipart, ReadsFieldsWithTheirHeadersAndContent) {
  auto req = multipart_post(std::string(kBody));
  auto mp = run(read_multipart(req));
  ASSERT_TRUE(mp.has_value());
  auto f = mp->next_field();
  // The first test rules out a parse error, the second the end of the body; both are needed before
  // **f style access to the field.
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->name(), "title");
  EXPECT_EQ((*f)->content_type(), std::nullopt);
  EXPECT_EQ((*f)->text(), "Guitar lessons");
  // The search for the next part starts at the previous content, and the ";" inside the quoted
  // file name must not end that parameter.
  f = mp->next_field();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->name(), "image_file");
  EXPECT_EQ((*f)->file_name(), "a;b.webp");
  EXPECT_EQ((*f)->content_type(), "image/webp");
  EXPECT_EQ((*f)->bytes().value(), "RIFF\r\n--Xy\x00\xff"sv);
  f = mp->next_field();
  ASSERT_TRUE(f && *f);
  // A part with a Content-Disposition but no name is still returned, with name() empty, rather
  // than refused.
  EXPECT_EQ((*f)->name(), std::nullopt);
  f = mp->next_field();
  // The end is a success without a field, not an error, and the epilogue after it causes no
  // failure.
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->has_value());
}

// Without a declared length nothing is refused before the read: a body that grows past the
// limit is refused whole, wherever the cut falls (inside a part or after the last one).
TEST(Multipart, BodyLongerThanTheLimitIsRefusedWhole) {
  // The first cut falls two bytes into "RIFF". The second drops only the last byte of the
  // epilogue, so every part would parse completely, and still the request has to be refused.
  for (std::size_t cut : {kBody.find("RIFF") + 2, kBody.size() - 1}) {
    auto req = multipart_post(std::string(kBody));
    req.head().erase(Field::content_length);
    req.set_header("transfer-encoding", "chunked");
    req.set_body_limit(cut);
    auto mp = run(read_multipart(req));
    ASSERT_FALSE(mp.has_value()) << cut;
    EXPECT_EQ(mp.error().response().result(), Status::payload_too_large);
    EXPECT_EQ(mp.error().text, kBodyTooLargeText);
  }
  auto whole = multipart_post(std::string(kBody));
  // A body of exactly the limit passes, so the limit is inclusive.
  whole.set_body_limit(kBody.size());
  EXPECT_TRUE(run(read_multipart(whole)).has_value());
}

TEST(Multipart, MalformedBodiesFailWithTheReadersText) {
  // The rows fail at different checks in next_field: no boundary at all (twice), no
  // Content-Disposition, a disposition other than form-data, a header line without a colon, and
  // headers with no blank line after them.
  for (std::string body : {std::string(""), std::string("no boundary here"),
                           std::string("--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--"),
                           std::string("--XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n--XyZ--"),
                           std::string("--XyZ\r\nno colon\r\n\r\nx\r\n--XyZ--"),
                           std::string("--XyZ\r\nContent-Disposition: form-data; name=a\r\n")}) {
    auto req = multipart_post(body);
    auto mp = run(read_multipart(req));
    // read_multipart succeeds because it looks only at the content type and the size of the body;
    // the structure is first examined by next_field.
    ASSERT_TRUE(mp.has_value());
    auto f = mp->next_field();
    ASSERT_FALSE(f.has_value()) << body;
    EXPECT_EQ(f.error().text, "Error parsing `multipart/form-data` request");
  }
}

TEST(Multipart, RequestsWithoutAMultipartBoundaryAreRejected) {
  // Either the type is not multipart/form-data or no usable boundary is given, and the last row
  // has the parameter with an empty value. The body "x" plays no part, as the type is refused
  // first.
  for (std::string_view type : {"multipart/form-data", "multipart/form-data; charset=utf-8", "text/plain; boundary=x",
                                "application/x-www-form-urlencoded", "multipart/form-data; boundary="}) {
    auto req = multipart_post("x", type);
    auto mp = run(read_multipart(req));
    ASSERT_FALSE(mp.has_value()) << type;
    EXPECT_EQ(mp.error().response().result(), Status::bad_request);
    EXPECT_EQ(mp.error().text, "Invalid `boundary` for `multipart/form-data` request");
  }
  // Type and parameter name match in any case, and a parameter before the boundary is passed over.
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=x; BOUNDARY=abc"), "abc");
}

}  // namespace
}  // namespace zv::http
