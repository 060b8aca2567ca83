/*
 * Supplies what the router and the handlers need around a request and its reply: header lookup,
 * target splitting, percent-decoding, the JSON content-type test and ready-made responses.
 * split_target leaves the path and query encoded, so that percent_decode can run later on single
 * pieces, once the separators have done their work. Nothing here keeps state between calls, and
 * refusals are built as ordinary response values for the caller to return.
 */
#include "client/server/http.h"

#include "base/text.h"

namespace kestrav {

namespace {

// Scans in received order, so the first of several equal names wins. The view points into the
// stored value and is valid only while the header list is left unchanged; a header present with no
// value gives an empty view, not nullopt.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_ignore_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view trim_http_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool ends_with_ignore_ascii_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equals_ignore_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

std::string_view HttpRequest::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound requires both digits to be inside the text: "%41" becomes "A", while "%4" at the
    // end is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Skipping the digits keeps the decoding to a single pass: "%2541" gives "%41", not "A".
        // The result may be any bytes, so a caller that needs UTF-8 has to check it.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void split_target(std::string_view target, std::string& path, std::string& query) {
  std::string_view rest = target;
  bool absolute_form = false;
  if (std::size_t scheme_end = rest.find("://");
      !rest.starts_with('/') && scheme_end != std::string_view::npos) {
    absolute_form = true;
    rest.remove_prefix(scheme_end + 3);
    std::size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  std::size_t question = rest.find('?');
  std::string_view path_part = rest.substr(0, question);
  if (absolute_form && path_part.empty()) path_part = "/";
  path.assign(path_part);
  query.assign(question == std::string_view::npos ? std::string_view() : rest.substr(question + 1));
}

HttpResponse json_response(std::string json_text) {
  return json_response(200, std::move(json_text));
}

HttpResponse json_response(int status, std::string json_text) {
  return HttpResponse{
      status, {{"Content-Type", std::string(kJsonContentType)}}, std::move(json_text)};
}

HttpResponse text_response(int status, std::string text) {
  return HttpResponse{status, {{"Content-Type", std::string(kTextContentType)}}, std::move(text)};
}

HttpResponse empty(int status) { return HttpResponse{status, {}, {}}; }

HttpResponse constant_response(std::string_view content_type, std::string_view bytes) {
  return HttpResponse{200, {{"Content-Type", std::string(content_type)}}, {}, bytes};
}

HttpResponse body_too_large() {
  return text_response(413, "Failed to buffer the request body: length limit exceeded");
}

HttpResponse body_too_slow() {
  return text_response(408, "Failed to buffer the request body: the body came too slowly");
}

HttpResponse body_not_received(std::string_view transport_error) {
  return text_response(400, "Failed to buffer the request body: " + std::string(transport_error));
}

bool has_json_content_type(const HttpRequest& request) {
  std::optional<std::string_view> value = request.header("Content-Type");
  if (!value) return false;
  std::string_view media = *value;
  if (std::size_t semicolon = media.find(';'); semicolon != std::string_view::npos) {
    media = media.substr(0, semicolon);
  }
  // Blanks may stand before the ";" as in "application/json ; charset=utf-8", and would otherwise
  // spoil the subtype comparison.
  media = trim_http_blanks(media);
  std::size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = media.substr(0, slash);
  std::string_view subtype = media.substr(slash + 1);
  if (!equals_ignore_ascii_case(type, "application")) return false;
  // The length test asks for at least one character before "+json": "application/problem+json"
  // passes, "application/+json" does not.
  return equals_ignore_ascii_case(subtype, "json") ||
         (subtype.size() > 5 && ends_with_ignore_ascii_case(subtype, "+json"));
}

HttpResponse json_body_refusal(const json::JsonError& error) {
  // Only the data kind, well-formed JSON that does not fit the record, gives 422; every other kind
  // falls through to 400.
  if (error.kind == json::ErrorKind::data) {
    return text_response(
        422, "Failed to deserialize the JSON body into the target type: " + error.with_path());
  }
  return text_response(400, "Failed to parse the request body as JSON: " + error.with_path());
}

HttpResponse not_json_content_type() {
  return text_response(415, "Expected request with `Content-Type: application/json`");
}

}  // namespace kestrav
