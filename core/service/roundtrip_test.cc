// Property: every alternative of Message, DataMsg and InputEvent, filled with
// random values, reads back from its JSON text as the same value.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <type_traits>

#include "core/service/dec.h"
#include "core/service/message.h"
#include "base/short_names.h"

namespace service = quillory_core::service;
namespace wire = quillory_core::service::wire;
using namespace quillory_base::short_names;

namespace {

constexpr int kRoundsPerAlternative = 40;

template <class T, template <class...> class Tmpl>
struct IsSpecialization : std::false_type {};
template <template <class...> class Tmpl, class... A>
struct IsSpecialization<Tmpl<A...>, Tmpl> : std::true_type {};
template <class T, template <class...> class Tmpl>
constexpr bool is_specialization = IsSpecialization<T, Tmpl>::value;

class Filler {
 public:
  explicit Filler(std::uint32_t seed) : rng_(seed) {}

  template <class T>
  void fill(T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      v = bit();
    } else if constexpr (std::is_same_v<T, char32_t>) {
      v = scalar();
    } else if constexpr (std::is_integral_v<T>) {
      v = integer<T>();
    } else if constexpr (std::is_floating_point_v<T>) {
      v = real<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = text();
    } else if constexpr (is_specialization<T, std::optional>) {
      if (bit()) {
        fill(v.emplace());
      } else {
        v.reset();
      }
    } else if constexpr (is_specialization<T, std::vector>) {
      v.clear();
      const int n = static_cast<int>(rng_() % 4);
      for (int i = 0; i < n; ++i) {
        typename T::value_type e{};
        fill(e);
        v.push_back(e);
      }
    } else if constexpr (is_specialization<T, std::pair>) {
      fill(v.first);
      fill(v.second);
    } else if constexpr (std::is_enum_v<T>) {
      constexpr auto shape = json_shape(json::Tag<T>{});
      v = shape.spellings[rng_() % std::size(shape.spellings)].value;
    } else if constexpr (requires { json_shape(json::Tag<T>{}); }) {
      fill_shaped(v, json_shape(json::Tag<T>{}));
    } else {
      static_assert(std::is_empty_v<T>, "no filler for this type");
    }
  }

  // Fills alternative I of a variant-derived type.
  template <std::size_t I, class V>
  void fill_alternative(V& v) {
    fill(v.template emplace<I>());
  }

 private:
  template <class T, class... F>
  void fill_shaped(T& v, const json::Record<T, F...>& shape) {
    std::apply([&](const auto&... f) { (fill(v.*(f.ptr)), ...); }, shape.fields);
  }
  template <class T, class M>
  void fill_shaped(T& v, const json::Newtype<T, M>& shape) {
    fill(v.*(shape.ptr));
  }
  template <class V, class... A>
  void fill_shaped(V& v, const json::Variants<V, A...>& shape) {
    for (;;) {
      const std::size_t pick = rng_() % sizeof...(A);
      bool done = false;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((pick == I && std::get<I>(shape.alts).json ? (fill_alternative<I>(v), done = true) : false), ...);
      }(std::index_sequence_for<A...>{});
      if (done) return;
    }
  }

  bool bit() { return rng_() & 1; }

  template <class T>
  T integer() {
    switch (rng_() % 4) {
      case 0: return std::numeric_limits<T>::min();
      case 1: return std::numeric_limits<T>::max();
      case 2: return T{};
      default: return static_cast<T>(rng_() | (static_cast<std::uint64_t>(rng_()) << 32));
    }
  }

  template <class T>
  T real() {
    switch (rng_() % 5) {
      case 0: return T{};
      case 1: return std::numeric_limits<T>::max();
      case 2: return -std::numeric_limits<T>::denorm_min();
      case 3: return static_cast<T>(static_cast<std::int32_t>(rng_()));
      default: return std::uniform_real_distribution<T>(-1e6, 1e6)(rng_);
    }
  }

  char32_t scalar() {
    static constexpr char32_t kPool[] = {U'a', U'"', U'\\', U'\n', U'\x01', U'\x7f', U'\u00e9', U'\u2028', U'\uffff',
                                         U'\U0001F600', U'\U0010FFFF'};
    if (bit()) return kPool[rng_() % std::size(kPool)];
    char32_t c = rng_() % 0x110000;
    return c >= 0xD800 && c <= 0xDFFF ? U'?' : c;
  }

  std::string text() {
    std::string s;
    const int n = static_cast<int>(rng_() % 6);
    for (int i = 0; i < n; ++i) s += utf8(scalar());
    return s;
  }

  static std::string utf8(char32_t c) {
    std::string s = json::write(c);  // a JSON string of the character
    return *json::read<std::string>(s);
  }

  std::mt19937 rng_;
};

template <class V, std::size_t... I>
void round_trip_each(std::index_sequence<I...>) {
  constexpr auto shape = json_shape(json::Tag<V>{});
  Filler filler(2024);
  (
      [&] {
        const auto& alt = std::get<I>(shape.alts);
        if (!alt.json) return;
        for (int round = 0; round < kRoundsPerAlternative; ++round) {
          V v;
          filler.template fill_alternative<I>(v);
          const std::string text = json::write(v);
          auto back = json::read<V>(text);
          ASSERT_TRUE(back) << alt.name << ": " << text << ": " << back.error().to_string();
          EXPECT_EQ(back->index(), I) << text;
          EXPECT_TRUE(*back == v) << alt.name << ": " << text;
          EXPECT_EQ(json::write(*back), text);
          EXPECT_TRUE(json::read<V>(json::write_pretty(v)) == back) << alt.name;
        }
      }(),
      ...);
}

template <class V>
void round_trip_all() {
  round_trip_each<V>(std::make_index_sequence<std::variant_size_v<typename V::variant>>{});
}

}  // namespace

TEST(RoundTrip, EveryInputEvent) { round_trip_all<wire::InputEvent>(); }
TEST(RoundTrip, EveryDataMessage) { round_trip_all<wire::DataMsg>(); }
TEST(RoundTrip, EveryMessage) { round_trip_all<service::Message>(); }

TEST(RoundTrip, EveryMessageThroughTheFrameDecoder) {
  Filler filler(7);
  for (int round = 0; round < 300; ++round) {
    service::Message m;
    filler.fill(m);
    const std::string text = service::to_json(m);
    auto back = service::dec({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(back) << text;
    EXPECT_TRUE(*back == m) << text;
  }
}
