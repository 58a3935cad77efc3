// A prepared refusal: a raw response head and a body read from a file at
// startup, sent unchanged by SendBlockResponse.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrano {

constexpr size_t kHeaderTextCapacity = 2048;
constexpr size_t kBodyPathCapacity = 512;
constexpr size_t kBodyCapacity = 32000;

struct BlockResponse {
  char headerText[kHeaderTextCapacity];
  char bodyPath[kBodyPathCapacity];
  unsigned char body[kBodyCapacity];
  uint32_t bodyLength;
};

// The three heads. None has a Content-Length or a Connection header: the
// body follows the empty line directly and the connection ends with it.
constexpr const char kImageHead[] =
    "HTTP/1.1 200 OK\r\nServer: Kestrano by Voskline\r\nCache-control: private; expires=0\r\n"
    "Content-Type: image/gif\r\n\r\n";
constexpr const char kPageHead[] =
    "HTTP/1.1 200 OK\r\nServer: Kestrano by Voskline\r\nCache-control: private; expires=0\r\n"
    "Content-Type: text/html\r\n\r\n";
constexpr const char kLimitHead[] =
    "HTTP/1.1 400 OK\r\nServer: Kestrano by Voskline\r\nCache-control: private; expires=0\r\n"
    "Content-Type: text/html\r\n\r\n";
static_assert(sizeof(kImageHead) == 110 && sizeof(kPageHead) == 110 && sizeof(kLimitHead) == 110,
              "each head has 109 characters");

}  // namespace kestrano
