// Address texts and what the platform makes of them: one table that the
// POSIX backend (kestrano_tests) and the Win32 backend under Wine
// (kestrano_win32_tests) must both satisfy, so that the two systems' own
// parsers accept the same grammar and write the same canonical text.
#pragma once

namespace kestrano::testing {

struct AddressTextCase {
  const char* name;
  const char* text;
  int family;             // 0: does not parse; 4 or 6
  const char* canonical;  // the formatted text when it parses
};

inline const AddressTextCase kAddressTextCases[] = {
    // IPv4: a strict dotted quad and nothing else.
    {"Ipv4", "192.0.2.7", 4, "192.0.2.7"},
    {"Ipv4Zero", "0.0.0.0", 4, "0.0.0.0"},
    {"Ipv4Top", "255.255.255.255", 4, "255.255.255.255"},
    {"Ipv4PartAbove255", "256.1.1.1", 0, nullptr},
    {"Ipv4ThreeParts", "192.0.2", 0, nullptr},
    {"Ipv4FiveParts", "192.0.2.7.1", 0, nullptr},
    {"Ipv4ShortForm", "127.1", 0, nullptr},
    {"Ipv4OneNumber", "3221225991", 0, nullptr},
    {"Ipv4LeadingZero", "192.0.02.7", 0, nullptr},
    {"Ipv4OctalLooking", "010.0.0.1", 0, nullptr},
    {"Ipv4Hex", "0xc0.0.2.7", 0, nullptr},
    {"Ipv4EmptyPart", "192..2.7", 0, nullptr},
    {"Ipv4TrailingDot", "192.0.2.7.", 0, nullptr},
    {"Ipv4Negative", "192.0.2.-7", 0, nullptr},
    {"Ipv4WithPort", "192.0.2.7:80", 0, nullptr},
    {"Ipv4LeadingBlank", " 192.0.2.7", 0, nullptr},
    {"Ipv4TrailingBlank", "192.0.2.7 ", 0, nullptr},
    // IPv6: written in lower case with the longest zero run shortened.
    {"Ipv6", "2001:db8::1", 6, "2001:db8::1"},
    {"Ipv6UpperCase", "2001:DB8::A", 6, "2001:db8::a"},
    {"Ipv6Full", "2001:0db8:0000:0000:0000:0000:0000:0001", 6, "2001:db8::1"},
    {"Ipv6NoZeros", "2001:db8:1:2:3:4:5:6", 6, "2001:db8:1:2:3:4:5:6"},
    {"Ipv6LongestRunShortened", "2001:db8:0:0:1:0:0:0", 6, "2001:db8:0:0:1::"},
    {"Ipv6Unspecified", "::", 6, "::"},
    {"Ipv6Loopback", "::1", 6, "::1"},
    {"Ipv6LinkLocal", "fe80::1:2", 6, "fe80::1:2"},
    {"Ipv6Mapped", "::ffff:192.0.2.7", 6, "::ffff:192.0.2.7"},
    {"Ipv6MappedInHex", "::ffff:c000:207", 6, "::ffff:192.0.2.7"},
    {"Ipv6TwoRuns", "1::2::3", 0, nullptr},
    {"Ipv6GroupTooLong", "12345::1", 0, nullptr},
    {"Ipv6NineGroups", "1:2:3:4:5:6:7:8:9", 0, nullptr},
    {"Ipv6NotHex", "2001:db8::g", 0, nullptr},
    {"Ipv6Bracketed", "[2001:db8::1]", 0, nullptr},
    {"Ipv6Zone", "fe80::1%4", 0, nullptr},
    {"Ipv6NamedZone", "fe80::1%eth0", 0, nullptr},
    {"Ipv6MappedLeadingZero", "::ffff:192.0.02.7", 0, nullptr},
    {"Ipv6TrailingColon", "2001:db8::1:", 0, nullptr},
    // Neither.
    {"Empty", "", 0, nullptr},
    {"Word", "unknown", 0, nullptr},
    {"HostName", "localhost", 0, nullptr},
};

}  // namespace kestrano::testing
