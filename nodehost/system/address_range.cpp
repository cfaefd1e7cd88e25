/*
 * Parses IP addresses and CIDR ranges from text and tests whether an address falls inside a range.
 * Parsing and matching share one conversion to network-order bytes, so both sides compare in the
 * same form.
 */
#include "nodehost/system/address_range.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string>

std::optional<AddressRange::Bits> AddressRange::address_bits(std::string_view text) {
  // inet_pton needs a terminated string, which a view cut at the slash is not.
  const std::string bare(text);
  Bits bits;
  if (::inet_pton(AF_INET, bare.c_str(), bits.bytes.data()) == 1) return bits;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(bits.bytes.data(), &v6.s6_addr[12], 4);
    return bits;
  }
  bits.v6 = true;
  std::memcpy(bits.bytes.data(), v6.s6_addr, 16);
  return bits;
}

std::optional<AddressRange> AddressRange::parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::optional<Bits> base = address_bits(text.substr(0, slash));
  if (!base) return std::nullopt;
  const int family_bits = base->v6 ? 128 : 32;
  int prefix = family_bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || digits.front() == '+') return std::nullopt;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (error != std::errc() || end != digits.data() + digits.size() || prefix < 0 || prefix > family_bits) {
      return std::nullopt;
    }
  }
  for (int bit = prefix; bit < family_bits; ++bit) {
    if ((base->bytes[static_cast<std::size_t>(bit / 8)] >> (7 - bit % 8)) & 1) return std::nullopt;
  }
  AddressRange range;
  range.base_ = *base;
  range.prefix_ = prefix;
  return range;
}

bool AddressRange::contains(std::string_view address) const {
  const std::optional<Bits> bits = address_bits(address);
  if (!bits || bits->v6 != base_.v6) return false;
  // Compares from the highest bit down; prefix 0 matches every address of the same family.
  for (int bit = 0; bit < prefix_; ++bit) {
    const auto byte = static_cast<std::size_t>(bit / 8);
    const int shift = 7 - bit % 8;
    if (((bits->bytes[byte] ^ base_.bytes[byte]) >> shift) & 1) return false;
  }
  return true;
}
