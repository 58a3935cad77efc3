// Request classification: the URL cut at its query and closed by a bar, its
// extension token, the type lists that hold it (as sent and as the server
// maps it), the limiter's key of its path, and the file the server opens.
// Functions of the settings and the request's texts alone; the check order
// (check_order.cc) fetches the texts and calls these.
#include "inspect/classify.h"

#include <cstring>

#include "base/bounded_text.h"
#include "inspect/url_map.h"
#include "platform/platform.h"

namespace kestrano {

bool ShapeUrl(char* url, size_t capacity, ShapedUrl* shape) {
  *shape = ShapedUrl{};
  if (url[0] == '\0') return false;
  // Index 0 is never tested: a URL always begins with its own first byte.
  size_t i = 1;
  for (;; ++i) {
    char c = url[i];
    if (c == '?') {
      shape->cutPos = static_cast<int32_t>(i);
      shape->queryMark = '?';
      shape->queryFirstChar = url[i + 1];
      url[i] = '|';
      url[i + 1] = '\0';
      break;
    }
    if (c == '\0') {
      shape->cutPos = static_cast<int32_t>(i);
      if (url[i - 1] == '/') return false;
      if (i + 1 >= capacity) return false;
      url[i] = '|';
      url[i + 1] = '\0';
      break;
    }
  }
  int32_t dot = -1;
  for (int32_t j = shape->cutPos; j >= 0; --j) {
    if (url[j] == '.') {
      dot = j;
      break;
    }
  }
  if (dot < 0) return false;
  shape->extPos = dot;
  for (char* p = url + dot; *p != '\0' && *p != '?'; ++p) *p = AsciiLower(*p);
  return true;
}

void NormaliseServerName(char* name) {
  AsciiLowerInPlace(name);
  size_t length = std::strlen(name);
  if (length >= 2 && name[0] == '[' && name[length - 1] == ']') {
    std::memmove(name, name + 1, length - 2);
    length -= 2;
    name[length] = '\0';
  }
  while (length > 0 && name[length - 1] == '.') name[--length] = '\0';
}

namespace {

bool InAnyTypeList(const Settings& s, const char* token) {
  if (token[0] == '\0') return false;
  return s.protecttype.HasToken(token) || (s.superblock && s.superprotecttype.HasToken(token)) ||
         (s.threadblock && s.threadprotecttype.HasToken(token));
}

// A short name's type, looked up in each type list in force in turn.
bool ShortNameInLists(const Settings& s, const char* mapped, size_t length, char* token, size_t capacity) {
  const TypeList* lists[] = {&s.protecttype, s.superblock ? &s.superprotecttype : nullptr,
                             s.threadblock ? &s.threadprotecttype : nullptr};
  for (const TypeList* list : lists) {
    if (list != nullptr && ShortNameType(mapped, length, *list, token, capacity)) return true;
  }
  return false;
}

// The extension token of the form the server maps: a short name's token
// stands for the longer type it abbreviates. True when that token is in a
// type list.
bool MappedToken(const Settings& s, const char* path, size_t length, char (&token)[kUrlCapacity]) {
  // Most URLs are spelled as the server maps them: nothing to decode, no
  // backslash, stream, short name, doubled or trailing separator, or
  // trailing dot or space.
  if (length == 0) return false;
  char last = path[length - 1];
  bool plain = last != '.' && last != ' ' && last != '/';
  for (size_t i = 0; plain && i < length; ++i) {
    char c = path[i];
    plain = c != '%' && c != '\\' && c != ':' && c != '~' && !(c == '/' && i + 1 < length && path[i + 1] == '/');
  }
  if (plain) return false;
  char mapped[kUrlCapacity];
  size_t mappedLength = 0;
  if (!MapUrlPath(path, length, mapped, sizeof mapped, &mappedLength)) return false;
  if (!MappedExtensionToken(mapped, mappedLength, token, sizeof token)) return false;
  if (InAnyTypeList(s, token)) return true;
  return ShortNameInLists(s, mapped, mappedLength, token, sizeof token);
}

}  // namespace

TypeChecks ChecksOfToken(const Settings& s, const char* token) {
  TypeChecks c;
  if (token[0] == '\0') return c;
  c.isProtected = s.protecttype.HasToken(token);
  c.isSuperProtected = s.superblock && s.superprotecttype.HasToken(token);
  c.isLimited = s.threadblock && s.threadprotecttype.HasToken(token);
  return c;
}

void Classify(const Settings& s, RequestView* view, const char* path, size_t pathLength) {
  TypeChecks sent = ChecksOfToken(s, view->ext);
  TypeChecks both = sent;
  if (MappedToken(s, path, pathLength, view->mappedExt) && std::strcmp(view->mappedExt, view->ext) != 0) {
    TypeChecks mapped = ChecksOfToken(s, view->mappedExt);
    both.isProtected = sent.isProtected || mapped.isProtected;
    both.isSuperProtected = sent.isSuperProtected || mapped.isSuperProtected;
    both.isLimited = sent.isLimited || mapped.isLimited;
    view->disguised = true;
    if (!sent.any()) view->ext = view->mappedExt;
  }
  view->isProtected = both.isProtected;
  view->isSuperProtected = both.isSuperProtected;
  view->isLimited = both.isLimited;
}

void FindLimitKey(RequestView* view, const char* path, size_t pathLength) {
  if (!view->isLimited) return;
  view->limitKeyKnown = LimiterPathKey(path, pathLength, view->limitKey, sizeof view->limitKey);
}

bool ShapeForClassify(char* url, size_t capacity, ShapedUrl* shape, const char** ext) {
  if (ShapeUrl(url, capacity, shape)) {
    *ext = url + shape->extPos;
    return true;
  }
  if (url[0] == '\0') return false;
  if (url[shape->cutPos] == '\0') {
    // Ended in '/' before the cut: close it as the cut would have.
    if (static_cast<size_t>(shape->cutPos) + 1 >= capacity) return false;
    url[shape->cutPos] = '|';
    url[shape->cutPos + 1] = '\0';
  }
  if (url[shape->cutPos] != '|') return false;
  *ext = "";
  return true;
}

void ReadPhysicalFile(const Settings& s, const char* physical, PhysicalFile* file) {
  file->token[0] = '\0';
  file->known = PhysicalFilePath(physical, file->path, sizeof file->path, &file->length);
  if (!file->known) return;
  char longForm[kUrlCapacity];
  if (platform::LongPathName(file->path, longForm, sizeof longForm)) {
    file->known = PhysicalFilePath(longForm, file->path, sizeof file->path, &file->length);
    if (!file->known) return;
  }
  file->keyKnown = PhysicalPathKey(file->path, file->length, file->key, sizeof file->key);
  if (!MappedExtensionToken(file->path, file->length, file->token, sizeof file->token)) {
    file->token[0] = '\0';
    return;
  }
  if (InAnyTypeList(s, file->token)) return;
  // A short name the system could not lengthen (no such file yet) still
  // names the longer type it abbreviates.
  ShortNameInLists(s, file->path, file->length, file->token, sizeof file->token);
}

}  // namespace kestrano
