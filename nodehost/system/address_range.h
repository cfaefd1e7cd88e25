// An IP address or a CIDR range of them ("203.0.113.9", "10.0.0.0/8",
// "2001:db8::/32"), as a sysop writes one in nodehost.toml, matched against
// a caller's address in its canonical text.
#pragma once

#include <array>
#include <optional>
#include <string_view>

class AddressRange {
 public:
  // The range text names, or nothing when it is no address, the prefix
  // length is no whole number within the family's bits, or the address has
  // bits set past the prefix (a typing mistake rather than a range).
  static std::optional<AddressRange> parse(std::string_view text);

  // Whether address (an IPv4 or IPv6 address; IPv4 mapped into IPv6 counts
  // as IPv4) lies in the range. False for anything that is no address.
  bool contains(std::string_view address) const;

 private:
  struct Bits {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
  };
  static std::optional<Bits> address_bits(std::string_view text);

  Bits base_;
  int prefix_ = 0;
};
