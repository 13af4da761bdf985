#pragma once
// The seven HTTP/2 settings as one table, and the one conversion between the types that hold
// them (the values below, the SETTINGS frame object, the connection's settings options).
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <tuple>
#include <type_traits>
#include <utility>

#include "http2/engine/qelHTTP2_Const.h"

// The values of the seven settings, as one end announced them.
struct TqelHTTP2_SettingsValues {
  int32_t HeaderTableSize = DEFAULT_HEADER_TABLE_SIZE;
  bool EnablePush = DEFAULT_ENABLE_PUSH;
  int32_t MaxConcurrentStreams = DEFAULT_MAX_CONCURRENT_STREAMS;
  int32_t InitialWindowSize = DEFAULT_INITIAL_WINDOW_SIZE;
  int32_t MaxFrameSize = DEFAULT_MAX_FRAME_SIZE;
  int32_t MaxHeaderListSize = DEFAULT_MAX_HEADER_LIST_SIZE;
  bool EnableConnectProtocol = DEFAULT_ENABLE_CONNECT_PROTOCOL;
};

// Where a holder type keeps the seven settings: Fields, a tuple of its member pointers in
// the order of the identifiers below. Each holder type names its members once, next to its
// declaration.
template <class THolder>
struct TqelHTTP2_SettingsFields;

inline constexpr uint16_t HTTP2_SETTINGS_IDENTIFIERS[] = {
    SETTINGS_HEADER_TABLE_SIZE,      SETTINGS_ENABLE_PUSH,    SETTINGS_MAX_CONCURRENT_STREAMS,
    SETTINGS_INITIAL_WINDOW_SIZE,    SETTINGS_MAX_FRAME_SIZE, SETTINGS_MAX_HEADER_LIST_SIZE,
    SETTINGS_ENABLE_CONNECT_PROTOCOL};

template <>
struct TqelHTTP2_SettingsFields<TqelHTTP2_SettingsValues> {
  using V = TqelHTTP2_SettingsValues;
  static constexpr auto Fields = std::make_tuple(
      &V::HeaderTableSize, &V::EnablePush, &V::MaxConcurrentStreams, &V::InitialWindowSize,
      &V::MaxFrameSize, &V::MaxHeaderListSize, &V::EnableConnectProtocol);
};

template <class TPointer>
struct TqelHTTP2_SettingsMember;
template <class TClass, class TField>
struct TqelHTTP2_SettingsMember<TField TClass::*> {
  using Type = TField;
};
template <class TPointer>
using TqelHTTP2_SettingsMemberType =
    typename TqelHTTP2_SettingsMember<std::remove_cvref_t<TPointer>>::Type;

// Calls aVisit(to member, from member) for each of the seven settings, in identifier order.
template <class TTo, class TFrom, class TVisit>
void ForEachHTTP2Setting(TTo& aTo, const TFrom& aFrom, TVisit aVisit) {
  constexpr auto to = TqelHTTP2_SettingsFields<TTo>::Fields;
  constexpr auto from = TqelHTTP2_SettingsFields<TFrom>::Fields;
  static_assert(std::tuple_size_v<decltype(to)> == std::size(HTTP2_SETTINGS_IDENTIFIERS) &&
                std::tuple_size_v<decltype(from)> == std::size(HTTP2_SETTINGS_IDENTIFIERS));
  [&]<size_t... I>(std::index_sequence<I...>) {
    // the same setting at the same place: at least the types agree
    static_assert((std::is_same_v<TqelHTTP2_SettingsMemberType<decltype(std::get<I>(to))>,
                                  TqelHTTP2_SettingsMemberType<decltype(std::get<I>(from))>> &&
                   ...));
    (aVisit(aTo.*std::get<I>(to), aFrom.*std::get<I>(from)), ...);
  }
  (std::make_index_sequence<std::size(HTTP2_SETTINGS_IDENTIFIERS)>{});
}

// Copies the seven settings from one holder to another.
template <class TTo, class TFrom>
void CopyHTTP2Settings(TTo& aTo, const TFrom& aFrom) {
  ForEachHTTP2Setting(aTo, aFrom, [](auto& aField, const auto& aValue) { aField = aValue; });
}
