// The reader of a message frame, shared by the station's messages (client_message) and the COP
// server's (server_message): the envelope {"type": tag, "payload": content} with its two keys in
// either order, or [tag, content]; the content read by kind into the family's variant; a payload
// seen before its tag held until the tag comes.
//
// A family F of frames gives:
//   F::Kind, F::Content          the value set of tags and the variant of contents, in one order
//   F::Held                      what a payload met before its tag is kept as
//   F::kExpected                 the envelope's name in refusals
//   f.read_kind(src, T&)         one kind's content, where the source stands
//   f.hold(src) -> F::Held       a payload met before its tag, kept
//   f.read_held(src, kind, held, content)  that payload read once its kind is known
//   f.without_payload(kind, content) -> bool  whether the kind may come without a payload (and
//                                the content it then takes)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json.h"

namespace kestrav::json {

// A kind with named fields takes only an object: its array form would be ambiguous.
template <class T, class Src>
void read_named_kind(Src& src, T& out) {
  if (src.peek() != Token::object) src.fail_invalid_type(record_expected<T>());
  constexpr std::size_t n = std::tuple_size_v<std::remove_cv_t<decltype(Record<T>::fields)>>;
  detail::read_object(src, out, std::make_index_sequence<n>{});
}

// A refusal met while reading a held payload, reported at the position where src stands.
template <class Src>
[[noreturn]] void refuse_at(Src& src, JsonError error) {
  if (error.kind == ErrorKind::syntax) src.fail_syntax(std::move(error.text));
  src.fail_data(std::move(error.text));
}

namespace frame_detail {

template <std::size_t I, class Family, class Src>
void read_alternative(Src& src, Family& family, typename Family::Content& out) {
  std::variant_alternative_t<I, typename Family::Content> v{};
  family.read_kind(src, v);
  out.template emplace<I>(std::move(v));
}

template <class Family, class Src, std::size_t... I>
void read_content_of(Src& src, Family& family, std::size_t kind, typename Family::Content& out,
                     std::index_sequence<I...>) {
  static_cast<void>(((kind == I ? (read_alternative<I>(src, family, out), true) : false) || ...));
}

}  // namespace frame_detail

// The content of a kind already known, read where the source stands.
template <class Family, class Src>
void read_frame_content(Src& src, Family& family, typename Family::Kind kind,
                        typename Family::Content& out) {
  using Content = typename Family::Content;
  frame_detail::read_content_of(src, family, static_cast<std::size_t>(kind), out,
                                std::make_index_sequence<std::variant_size_v<Content>>{});
}

template <class Family, class Src>
void read_frame_object(Src& src, Family& family, typename Family::Content& out) {
  using Kind = typename Family::Kind;
  std::optional<Kind> kind;
  typename Family::Held held{};  // a payload seen before the tag, while holding
  bool holding = false;
  bool payload_seen = false;
  std::string scratch;
  std::string_view key;
  src.begin_object();
  while (src.next_key(scratch, key)) {
    if (key == "type") {
      if (kind) src.fail_data("duplicate field `type`");
      Kind k{};
      Codec<Kind>::read(src, k);
      kind = k;
      if (holding) {
        family.read_held(src, k, held, out);
        holding = false;
      }
    } else if (key == "payload") {
      if (payload_seen) src.fail_data("duplicate field `payload`");
      payload_seen = true;
      if (kind) {
        read_frame_content(src, family, *kind, out);
      } else {
        held = family.hold(src);
        holding = true;
      }
    } else {
      src.skip_value();
    }
  }
  if (!kind) src.fail_data("missing field `type`");
  if (!payload_seen && !family.without_payload(*kind, out)) {
    src.fail_data("missing field `payload`");
  }
  src.end_container();
}

template <class Family, class Src>
void read_frame_array(Src& src, Family& family, typename Family::Content& out) {
  using Kind = typename Family::Kind;
  const std::string expected(Family::kExpected);
  src.begin_array();
  if (!src.next_element()) src.fail_data("invalid length 0, expected " + expected);
  if (src.peek() != Token::string) src.fail_invalid_type("variant identifier");
  std::string scratch;
  Kind kind = Codec<Kind>::match(src, src.read_string(scratch));
  if (!src.next_element()) src.fail_data("invalid length 1, expected " + expected);
  read_frame_content(src, family, kind, out);
  src.end_record_array(2);
  src.end_container();
}

// One frame of the family, object or array form, where the source stands.
template <class Family, class Src>
void read_frame(Src& src, Family& family, typename Family::Content& out) {
  switch (src.peek()) {
    case Token::object:
      read_frame_object(src, family, out);
      return;
    case Token::array:
      read_frame_array(src, family, out);
      return;
    default:
      src.fail_invalid_type(Family::kExpected);
  }
}

}  // namespace kestrav::json
