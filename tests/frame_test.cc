// The frame: dispatch, the version record, the entry points around the
// filter object's life, and the log atom across processes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_host.h"
#include "frame/anti_leech_filter.h"
#include "host_shim.h"
#include "support/access_log_peer.h"
#include "support/thread_table_peer.h"
#include "test_support.h"

namespace kestrano {
namespace {

using testing::AccessLogPeer;
using testing::FakeHost;
using testing::MakeTestFilter;
using testing::ThreadTablePeer;

// Records which handler the dispatcher chose, and the record it passed.
class RecordingFilter : public HttpFilterBase {
 public:
  // Names are appended, not assigned, so a notification dispatched twice would read "LogLog" and
  // fail the comparison.
  std::string called;
  PVOID record = nullptr;

  DWORD Note(const char* name, PVOID r) {
    called += name;
    record = r;
    // Passed back unchanged by the dispatcher, which shows that the handler's own status reaches
    // the host.
    return 0x1234;  // not a status the base ever returns
  }
  DWORD OnReadRawData(HTTP_FILTER_CONTEXT*, PVOID r) override { return Note("ReadRawData", r); }
  DWORD OnPreprocHeaders(HTTP_FILTER_CONTEXT*, HTTP_FILTER_PREPROC_HEADERS* h) override {
    return Note("PreprocHeaders", h);
  }
  DWORD OnAuthentication(HTTP_FILTER_CONTEXT*, PVOID r) override { return Note("Authentication", r); }
  DWORD OnUrlMap(HTTP_FILTER_CONTEXT*, PVOID r) override { return Note("UrlMap", r); }
  DWORD OnSendRawData(HTTP_FILTER_CONTEXT*, PVOID r) override { return Note("SendRawData", r); }
  DWORD OnLog(HTTP_FILTER_CONTEXT*, PVOID r) override { return Note("Log", r); }
  DWORD OnEndOfNetSession(HTTP_FILTER_CONTEXT*) override { return Note("EndOfNetSession", nullptr); }
  DWORD OnEndOfRequest(HTTP_FILTER_CONTEXT*) override { return Note("EndOfRequest", nullptr); }
  DWORD OnAuthComplete(HTTP_FILTER_CONTEXT*, PVOID r) override { return Note("AuthComplete", r); }
  DWORD OnSendResponse(HTTP_FILTER_CONTEXT*, PVOID r) override { return Note("SendResponse", r); }
  DWORD OnAccessDenied(HTTP_FILTER_CONTEXT*, PVOID r) override { return Note("AccessDenied", r); }
};

// Types are given as numbers and not by their SF_NOTIFY names, so a changed constant in the header
// cannot change what the table tests.
struct DispatchCase {
  DWORD type;
  const char* handler;  // empty: none
  // False for the two end notifications, whose handlers have no record parameter. For them Note
  // stores nullptr although the dispatcher was given a record.
  bool takesRecord;
};

// Dispatch goes by the exact value, not by testing bits: 0x4080 is 0x4000 and 0x80 together and
// must reach neither handler.
TEST(Dispatch, EachTypeReachesItsHandlerAndOthersNone) {
  const DispatchCase cases[] = {
      {0x40, "SendResponse", true},      {0x80, "EndOfRequest", false},  {0x100, "EndOfNetSession", false},
      {0x200, "Log", true},              {0x400, "SendRawData", true},   {0x800, "AccessDenied", true},
      {0x1000, "UrlMap", true},          {0x2000, "Authentication", true}, {0x4000, "PreprocHeaders", true},
      {0x8000, "ReadRawData", true},     {0x4000000, "AuthComplete", true},
      // Not in the table: unknown values and combinations of type bits.
      {0, "", false},                    {0x1, "", false},               {0x2, "", false},
      {0x4080, "", false},               {0x4000 | 0x2, "", false},      {0xC0, "", false},
      {0x80000, "", false},              {0xFFFFFFFF, "", false},
  };
  // Used for its address alone, to show that the record pointer arrives unchanged.
  int marker = 0;
  for (const auto& c : cases) {
    // A new filter for each row, so called and record start empty.
    RecordingFilter filter;
    HTTP_FILTER_CONTEXT context{};
    DWORD status = filter.HttpFilterProc(&context, c.type, &marker);
    SCOPED_TRACE(c.type);
    EXPECT_EQ(filter.called, c.handler);
    if (c.handler[0] == '\0') {
      // Without a handler the answer is to carry on with the next notification, so an unknown type
      // cannot stop a request.
      EXPECT_EQ(status, static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    } else {
      EXPECT_EQ(status, 0x1234u);
      EXPECT_EQ(filter.record, c.takesRecord ? static_cast<PVOID>(&marker) : nullptr);
    }
  }
}

TEST(Dispatch, HandlersTheFilterDoesNotOverrideChangeNothing) {
  // The host calls the library's entry point, which forwards to the current filter, so this object
  // has to live as long as the loop.
  auto filter = MakeTestFilter();
  FakeHost host;
  const DWORD untouched[] = {0x40, 0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x8000, 0x4000000};
  for (DWORD type : untouched) {
    // Set again for each type, so a change made by one cannot hide in the next. 77 is not a valid
    // address, and a handler that followed it would crash.
    host.Context(0)->pFilterContext = reinterpret_cast<PVOID>(uintptr_t{77});
    // Notify passes a null record, which includes the URL-mapping type 0x1000; that path has to
    // cope without reading it.
    EXPECT_EQ(host.Notify(type), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION)) << type;
    EXPECT_EQ(host.FilterContextValue(0), 77u);
    EXPECT_TRUE(host.sent.empty());
    EXPECT_TRUE(host.fetches.empty());
  }
}

TEST(VersionRecord, BaseValuesAndRegisteredValues) {
  RecordingFilter base;
  HTTP_FILTER_VERSION version;
  // Filled with a nonzero pattern so that a field left unset shows up instead of passing as zero
  // or as an empty description.
  std::memset(&version, 0x5A, sizeof version);
  // The qualified name calls the base version directly, without virtual dispatch.
  EXPECT_TRUE(base.HttpFilterBase::GetFilterVersion(&version));
  EXPECT_EQ(version.dwFilterVersion, 0x40000u);
  EXPECT_STREQ(version.lpszFilterDesc, "");
  EXPECT_EQ(version.dwFlags, static_cast<DWORD>(SF_NOTIFY_ORDER_LOW));

  auto filter = MakeTestFilter();
  std::memset(&version, 0x5A, sizeof version);
  filter->RegisterFilter(&version);
  // The sum of 0x80000, 0x4000, 0x1000, 0x80 and 0x2: the high priority, preprocessed headers, URL
  // mapping, end of request and the plain port. The comparison is exact, so the base's
  // low-priority bit must not remain beside the high one.
  EXPECT_EQ(version.dwFlags, 0x85082u);
  EXPECT_EQ(version.dwFilterVersion, 0x40000u);
  EXPECT_STREQ(version.lpszFilterDesc, "Kestrano Filter");
  // The secure port is never asked for.
  EXPECT_EQ(version.dwFlags & SF_NOTIFY_SECURE_PORT, 0u);
}

// Every host of the filter follows one rule for the ports a version record
// names; a record naming neither port is told of both.
TEST(VersionRecord, PortsTheHostsNotify) {
  struct Case {
    DWORD flags;
    bool plain, secure;
  } cases[] = {
      {SF_NOTIFY_PREPROC_HEADERS, true, true},
      {SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_NONSECURE_PORT, true, false},
      {SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_SECURE_PORT, false, true},
      {SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // The second argument tells whether the port is the secure one. With only
    // SF_NOTIFY_NONSECURE_PORT set, false gives true and true gives false.
    EXPECT_EQ(host_shim::NotifiesPort(c.flags, false), c.plain);
    EXPECT_EQ(host_shim::NotifiesPort(c.flags, true), c.secure);
  }
}

TEST(EntryPoints, AnswerFalseOrContinueWithoutAFilter) {
  HTTP_FILTER_VERSION version{};
  HTTP_FILTER_CONTEXT context{};
  // The current filter is one pointer for the whole process. A filter left alive by an earlier
  // test would make the checks below meaningless, so the test stops here.
  ASSERT_EQ(HttpFilterBase::currentFilter, nullptr);
  EXPECT_FALSE(EntryGetFilterVersion(&version));
  EXPECT_EQ(EntryHttpFilterProc(&context, SF_NOTIFY_PREPROC_HEADERS, nullptr),
            static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  {
    // Construction alone makes the filter current; no registration call is needed. The inner scope
    // destroys it before the checks that follow.
    RecordingFilter filter;
    EXPECT_EQ(HttpFilterBase::currentFilter, &filter);
    // The null record does no harm because Note stores the pointer without reading it.
    EXPECT_EQ(EntryHttpFilterProc(&context, SF_NOTIFY_LOG, nullptr), 0x1234u);
    EXPECT_EQ(filter.called, "Log");
  }
  // After teardown the entry points answer as before construction.
  EXPECT_EQ(HttpFilterBase::currentFilter, nullptr);
  EXPECT_FALSE(EntryGetFilterVersion(&version));
  EXPECT_EQ(EntryHttpFilterProc(&context, SF_NOTIFY_LOG, nullptr),
            static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
}

TEST(FilterObject, ConstructionSetsUpTableAndLockState) {
  auto filter = MakeTestFilter();
  EXPECT_EQ(HttpFilterBase::currentFilter, filter.get());
  // The counter starts at 1, while the slots all hold 0.
  EXPECT_EQ(ThreadTablePeer::LastRequestId(filter->threadTable), 1);
  // ASSERT ends the test at the first wrong slot instead of reporting each of them.
  for (int i = 0; i < kThreadSlotCount; ++i) ASSERT_EQ(ThreadTablePeer::RequestIds(filter->threadTable)[i], 0) << i;
  // Construction opens no log file and buffers no text.
  EXPECT_FALSE(AccessLogPeer::FileOpen(filter->accessLog));
  EXPECT_EQ(filter->accessLog.Buffered(), "");
}

// One step of the cross-process atom test, reported through a pipe.
void Report(int fd, char c) { ASSERT_EQ(write(fd, &c, 1), 1); }
// Blocks until the other process writes a byte. A failed read gives '?', which matches none of the
// expected answers.
char Await(int fd) {
  char c = 0;
  if (read(fd, &c, 1) != 1) return '?';
  return c;
}

// The byte read by Await and the 'g' sent back fix the order: the first process adds the atom and
// waits, the second finds it and leaves, then the first is released and deletes it.
TEST(LogAtom, FirstProcessAddsSecondFindsFirstTeardownDeletes) {
  // The atom is visible to other processes, so one left by a filter elsewhere would make the first
  // child report 'F'.
  ASSERT_EQ(platform::FindGlobalAtom(kLogAtomName), 0);
  int toParent[2];
  int toFirst[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toFirst), 0);

  pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    // Created with new so that its teardown happens at the chosen delete. _exit runs no
    // destructors, and it also keeps the child from running the test program's own exit work.
    auto* filter = new AntiLeechFilter();
    char added = AccessLogPeer::AtomAdded(filter->accessLog) ? 'A' : 'F';
    if (write(toParent[1], &added, 1) != 1) _exit(3);
    char go;
    // Holds the first filter alive, and with it the atom, until the parent has finished with the
    // second process.
    if (read(toFirst[0], &go, 1) != 1) _exit(3);
    delete filter;
    _exit(0);
  }
  // The second process is forked after this answer; otherwise either of the two could be the one
  // that adds the atom.
  EXPECT_EQ(Await(toParent[0]), 'A');

  pid_t second = fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    auto* filter = new AntiLeechFilter();
    char added = AccessLogPeer::AtomAdded(filter->accessLog) ? 'A' : 'F';
    bool sameAtom = AccessLogPeer::Atom(filter->accessLog) == platform::FindGlobalAtom(kLogAtomName);
    // Deleted before the lookup that follows, because the question is what this teardown leaves
    // behind.
    delete filter;
    // A process that found the atom never deletes it.
    bool stillThere = platform::FindGlobalAtom(kLogAtomName) != 0;
    // One byte carries three facts: 'F' arrives if the atom was found, equals the global one and
    // survived the delete. A failure of either check sends 'x', which cannot match.
    char verdict = (sameAtom && stillThere) ? added : 'x';
    if (write(toParent[1], &verdict, 1) != 1) _exit(3);
    _exit(0);
  }
  EXPECT_EQ(Await(toParent[0]), 'F');
  int status = 0;
  // Waits for the process to end, so the next lookup also covers anything its exit might have
  // removed.
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_NE(platform::FindGlobalAtom(kLogAtomName), 0);

  Report(toFirst[1], 'g');
  // The delete runs in the child, so looking for the atom before it has exited would be a race.
  ASSERT_EQ(waitpid(first, &status, 0), first);
  // Exit status 3 marks a failed pipe read or write in the child.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(platform::FindGlobalAtom(kLogAtomName), 0);

  // The next process to start adds it again.
  auto next = std::make_unique<AntiLeechFilter>();
  // Built in the parent this time, which shows that the name can be added again after a deletion.
  EXPECT_TRUE(AccessLogPeer::AtomAdded(next->accessLog));
  next.reset();
  EXPECT_EQ(platform::FindGlobalAtom(kLogAtomName), 0);
  for (int fd : {toParent[0], toParent[1], toFirst[0], toFirst[1]}) close(fd);
}

// The built library, loaded as a host loads it: its object is built at load
// and torn down at unload, and its entry points are the only way in.
TEST(SharedLibrary, LoadBuildsTheFilterAndUnloadTearsItDown) {
  // Set before dlopen because the library builds its object while loading. The path names no
  // registry, so the version call further down has to fail.
  setenv("KESTRANO_REGISTRY", "/nonexistent/kestrano.reg", 1);
  // RTLD_NOW makes an unresolved symbol fail here instead of at a later call. RTLD_LOCAL keeps the
  // library's symbols out of global lookup, as this test program has the filter classes linked in
  // too.
  void* lib = dlopen(KESTRANO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // Looked up by plain names, so the exports need C linkage; a mangled name would give nullptr.
  auto getVersion = reinterpret_cast<BOOL (*)(HTTP_FILTER_VERSION*)>(dlsym(lib, "GetFilterVersion"));
  auto proc = reinterpret_cast<DWORD (*)(HTTP_FILTER_CONTEXT*, DWORD, PVOID)>(dlsym(lib, "HttpFilterProc"));
  auto terminate = reinterpret_cast<BOOL (*)(DWORD)>(dlsym(lib, "TerminateFilter"));
  ASSERT_TRUE(getVersion && proc && terminate);
  // The mangled name of the AntiLeechFilter constructor. Finding it would mean that internal
  // classes are exported.
  EXPECT_EQ(dlsym(lib, "_ZN8kestrano15AntiLeechFilterC1Ev"), nullptr) << "internal symbols must stay hidden";
  EXPECT_NE(platform::FindGlobalAtom(kLogAtomName), 0) << "the library's object adds the log atom at load";

  // No installation: loading fails and the host must not use the filter.
  HTTP_FILTER_VERSION version{};
  EXPECT_FALSE(getVersion(&version));
  // Termination succeeds even though the version call refused, so a host may make both calls
  // regardless.
  EXPECT_TRUE(terminate(0));

  // A zero result does not prove that the library's teardown ran, so the atom is looked up next.
  ASSERT_EQ(dlclose(lib), 0);
  EXPECT_EQ(platform::FindGlobalAtom(kLogAtomName), 0) << "teardown deletes the atom it added";
  // The variable belongs to the whole process and would otherwise reach later tests.
  unsetenv("KESTRANO_REGISTRY");
}

}  // namespace
}  // namespace kestrano
