// The settings that steer inspection and logging, with their capacities and
// defaults. Written only by startup loading, on one thread, before any
// request; read without a lock afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrano {

// Capacities with the NUL.
constexpr size_t kTypeListCapacity = 256;
constexpr size_t kHostListCapacity = 4069;
constexpr size_t kFreeSiteCapacity = 8192;
constexpr size_t kKeyCapacity = 64;
constexpr size_t kStoreOptionCapacity = 256;

// The built-in default of `supersalt`: the signing salt that every page
// issuing signed links shares with the filter unless the option file sets
// another. Twelve characters.
constexpr const char kDefaultSuperSalt[] = "k8e51Sa1tQ7z";
static_assert(sizeof(kDefaultSuperSalt) == 13, "the signing salt has twelve characters");

constexpr const char kDefaultProtectType[] = "|.jpg|.gif|.bmp|";

// Every list is a BarList: lower-case items each enclosed by bars
// (|.jpg|.gif|), or empty text for no list.
struct Settings {
  int32_t threadcount;
  bool threadblock;
  bool threadsuperblock;
  char threadprotecttype[kTypeListCapacity];
  char threadonlyhost[kHostListCapacity];
  char threadfreehost[kHostListCapacity];
  char protecttype[kTypeListCapacity];
  bool superblock;
  char superprotecttype[kTypeListCapacity];
  char superkey[kKeyCapacity];  // taken as written
  bool canlog;
  bool breferer;
  bool blockback;
  bool blocklink;
  char onlyhost[kHostListCapacity];
  char freehost[kHostListCapacity];
  char superonlyhost[kHostListCapacity];
  char superfreehost[kHostListCapacity];
  char freesite[kFreeSiteCapacity];
  char supersalt[kKeyCapacity];  // taken as written; the signing salt

  // Beyond the traditional options; each is off by default.
  bool secureport;     // also inspect requests of the secure (https) port
  bool fetchmetadata;  // decide a request without a Referer by Sec-Fetch-Site

  // The connection limit shared through a store (threadstore): each taken
  // as written, at most 255 bytes; parsed by startup loading. The URL may
  // carry a password: nothing writes these out. The URL's field keeps one
  // byte more, so that a longer value shows as too long instead of as a
  // cut URL that names another server or password.
  char threadstore[kStoreOptionCapacity + 1];     // empty: no store
  char threadstoretimeout[kStoreOptionCapacity];  // milliseconds; empty: 50
  char threadstoreprefix[kStoreOptionCapacity];   // the key prefix
  char threadstorelease[kStoreOptionCapacity];    // seconds; empty: 60
};

// Gives every setting its default: protecttype the three image types,
// threadcount 1, supersalt the built-in salt, every other list empty and
// every switch off, threadstoreprefix "kestrano:".
void ApplyDefaults(Settings* settings);

}  // namespace kestrano
