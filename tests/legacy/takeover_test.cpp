// The takeover's blocking half: adoption, the record, disabling the job and
// the rollback; and the small steps it shares with completion and
// retirement (the run lock, the legacy token, stored client ids).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "doubles/memory_credential_store.h"
#include "doubles/temp_folder.h"
#include "legacy/fixture_home.h"
#include "legacy/run_lock.h"
#include "legacy/scripted_host.h"
#include "legacy/takeover.h"
#include "support/utf8.h"

namespace {

using namespace legacy_test;
using legacy::LegacyError;
using legacy::MigrationPhase;
using Op = test_doubles::MemoryCredentialStore::Op;

const std::string kOrigin = "https://api.test/agent-api";
const std::string kStarted = "2026-12-12T10:00:00Z";

// Holds the client's run lock the way a running sync client does.
class HeldLock {
 public:
  // Takes an exclusive, non-blocking flock on sync.lock, creating the file if needed. held_ is
  // false if either the open or the lock fails, and the lock lasts until the destructor closes the
  // descriptor.
  explicit HeldLock(const fs::path& home) {
    fs::create_directories(client(home));
    // O_CLOEXEC keeps the descriptor, and with it the lock, out of any program this process
    // starts.
    fd_ = ::open((client(home) / "sync.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Builds a store item that names the given client id. It stands for an earlier enrollment that the
// takeover may replace.
std::string item_of(const std::string& id) {
  return R"({"client":{"id":")" + id +
         R"(","clientToken":"tok","displayName":"Mine","providers":["codex"],"updatePolicy":"automatic"},"releaseTrust":{}})";
}

class BeginTakeover : public ::testing::Test {
 public:
  // Each test starts from a detected launchd installation. Detection must succeed here, because
  // its result is dereferenced.
  BeginTakeover() {
    lay_launchd(home_.path(), launchd_receipt(kOrigin));
    installation_ = *legacy::detect(home_.path());
  }

  support::Result<legacy::MigrationState, LegacyError> begin(
      const std::string& started = kStarted) {
    return legacy::begin_takeover(home_.path(), installation_, token_, store_, host_, started);
  }
  // Returns the adoption document as plain text, in the optional form store_.text() returns, so
  // the two compare directly.
  std::optional<std::string> adopted_text() {
    return legacy::adoption_document(installation_, token_)->view().data();
  }

  test_doubles::TempFolder home_;
  legacy::LegacyInstallation installation_;
  support::SecretText token_{kToken};
  test_doubles::MemoryCredentialStore store_;
  ScriptedHost host_;
};

// The document is compact JSON with keys sorted at every level and an empty credentials object.
// updatePolicy is manual, though the receipt names no policy, which matches the laid launcher
// script's --update-policy manual.
TEST_F(BeginTakeover, AdoptionDocumentIsCompactAndKeySorted) {
  const std::string expected =
      R"({"client":{"clientToken":")" + kToken +
      R"(","displayName":"Old Mac","id":"legacy-1","providers":["codex","claude"],)"
      R"("updatePolicy":"manual"},"credentials":{},"releaseTrust":{"keys":{"k1":"pub"},)"
      R"("version":1},"source":"legacy-takeover"})";
  EXPECT_EQ(legacy::adoption_document(installation_, token_)->view(), expected);
}

// With the run lock free, begin makes one disable call with the backup folder. It writes a
// Disabled record equal to the returned state and puts the adoption document in the store.
TEST_F(BeginTakeover, WithoutPreviousItemAdoptsAndDisables) {
  auto state = begin();
  ASSERT_TRUE(state.ok()) << legacy::text_form(state.error());
  EXPECT_EQ(state->phase, MigrationPhase::Disabled);
  EXPECT_EQ(state->replaced_client_id, std::nullopt);
  EXPECT_EQ(legacy::read_state(home_.path()), *state);
  EXPECT_EQ(store_.text(), adopted_text());
  ASSERT_EQ(host_.calls.size(), 1u);
  EXPECT_EQ(host_.calls[0], (ScriptedHost::Call{"disable", installation_.scheduler,
                                                legacy::backup_dir(home_.path())}));
}

// When disable fails, the job is enabled again and the earlier item is left as it was. The record
// is written as RolledBack with the replaced id and the error's text form, so the takeover counts
// as pending again.
TEST_F(BeginTakeover, FailedDisableRestoresTheReplacedClient) {
  store_.set_text(item_of("client-x"));
  host_.fail_disable = LegacyError::host("launchctl bootout: exit exit status: 1");
  auto state = begin();
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), *host_.fail_disable);
  EXPECT_EQ(host_.ops(), (std::vector<std::string>{"disable", "enable"}));
  EXPECT_EQ(store_.text(), item_of("client-x"));
  EXPECT_EQ(store_.calls(Op::Write), 0);  // written only once the job is disabled
  auto record = legacy::read_state(home_.path());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->phase, MigrationPhase::RolledBack);
  EXPECT_EQ(record->replaced_client_id, "client-x");
  EXPECT_EQ(record->error, "Host(\"launchctl bootout: exit exit status: 1\")");
  EXPECT_TRUE(legacy::takeover_pending(home_.path()));
}

// With no earlier item, a failed takeover leaves the store empty, and the record still ends as
// RolledBack.
TEST_F(BeginTakeover, FailedDisableWithoutPreviousItemWritesNoItem) {
  host_.fail_disable = LegacyError::io_errno(EACCES);
  host_.fail_enable = LegacyError::host("launchctl bootstrap: exit exit status: 5");
  auto state = begin();
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), LegacyError::io_errno(EACCES));  // the enable's failure is dropped
  EXPECT_EQ(store_.text(), std::nullopt);
  EXPECT_EQ(legacy::read_state(home_.path())->phase, MigrationPhase::RolledBack);
}

// An item that already names the legacy client is neither rewritten nor recorded as replaced.
TEST_F(BeginTakeover, ItemAlreadyNamingTheClientIsNotRewritten) {
  store_.set_text(item_of("legacy-1"));
  ASSERT_TRUE(begin().ok());
  EXPECT_EQ(store_.calls(Op::Write), 0);
  EXPECT_EQ(legacy::read_state(home_.path())->replaced_client_id, std::nullopt);
}

// While a sync run holds the lock, begin stops at Adopted and touches neither the job nor the
// store. A later begin reuses that record and keeps its first start time while moving on to
// Disabled.
TEST_F(BeginTakeover, AdoptedRecordIsReusedWithItsFirstStart) {
  {
    HeldLock lock(home_.path());
    ASSERT_TRUE(lock.held());
    auto busy = begin("2026-12-12T09:00:00Z");
    ASSERT_TRUE(busy.ok());
    EXPECT_EQ(busy->phase, MigrationPhase::Adopted);  // the job is left alone
    EXPECT_TRUE(host_.calls.empty());
    EXPECT_EQ(store_.text(), std::nullopt);  // nor the item
  }
  auto later = begin("2026-12-12T11:00:00Z");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->phase, MigrationPhase::Disabled);
  EXPECT_EQ(later->started_at, "2026-12-12T09:00:00Z");
  EXPECT_EQ(store_.calls(Op::Write), 1);
  EXPECT_EQ(store_.text(), adopted_text());
}

// Each row spoils one input. begin must then fail with that row's error before any store write,
// record or host call, and the earlier item must stay.
TEST_F(BeginTakeover, NothingIsWrittenForUnusableInput) {
  struct Row {
    const char* name;
    std::function<void(BeginTakeover&)> arrange;
    LegacyError error;
  };
  const Row table[] = {
      {"release trust not JSON",
       [](BeginTakeover& t) { write(t.installation_.release_trust, "{broken"); },
       LegacyError::invalid(legacy::invalid_word::kReleaseTrust)},
      {"release trust gone", [](BeginTakeover& t) { fs::remove(t.installation_.release_trust); },
       LegacyError::invalid(legacy::invalid_word::kReleaseTrust)},
      {"store unreadable",
       [](BeginTakeover& t) { t.store_.fail(Op::Read, secure_store::StoreError::AccessDenied); },
       LegacyError::credential()},
      // What the next sync run could not read is never adopted.
      {"display name only blanks", [](BeginTakeover& t) { t.installation_.display_name = " \t"; },
       LegacyError::credential()},
      {"client id longer than a stored one may be",
       [](BeginTakeover& t) { t.installation_.client_id = std::string(65, 'c'); },
       LegacyError::credential()},
  };
  for (const auto& row : table) {
    // All rows share one fixture, so the read fault, the files and the detected installation are
    // reset before each row.
    store_.clear_fault(Op::Read);
    lay_launchd(home_.path(), launchd_receipt(kOrigin));
    installation_ = *legacy::detect(home_.path());
    store_.set_text(item_of("client-x"));
    row.arrange(*this);
    auto state = begin();
    ASSERT_FALSE(state.ok()) << row.name;
    EXPECT_EQ(state.error(), row.error) << row.name;
    EXPECT_EQ(store_.text(), item_of("client-x")) << row.name;
    EXPECT_FALSE(fs::exists(legacy::state_path(home_.path()))) << row.name;
    EXPECT_TRUE(host_.calls.empty()) << row.name;
  }
}

// keeps_own_enrollment holds only while terminal.json still names the installation's client and
// the companion stores a different id that is present.
TEST(KeepsOwnEnrollment, OnlyForTheTerminalClientWhileTheCompanionHoldsAnother) {
  test_doubles::TempFolder home;
  lay_terminal(home.path(), terminal_record(kOrigin, "legacy-1"));
  auto installation = *legacy::detect(home.path());
  EXPECT_TRUE(legacy::keeps_own_enrollment(home.path(), installation, "client-mine"));
  EXPECT_FALSE(legacy::keeps_own_enrollment(home.path(), installation, "legacy-1"));
  EXPECT_FALSE(legacy::keeps_own_enrollment(home.path(), installation, std::nullopt));
  installation.client_id = "legacy-2";  // the record names another client
  EXPECT_FALSE(legacy::keeps_own_enrollment(home.path(), installation, "client-mine"));
  fs::remove(client(home.path()) / "terminal.json");
  EXPECT_FALSE(legacy::keeps_own_enrollment(home.path(), installation, "client-mine"));
}

// A plain credential is trimmed, including a no-break space and CRLF, and must then be 1 to 512
// characters with no inner whitespace. Bytes that are not UTF-8 give an Io error, not a credential
// error.
TEST(ReadToken, PlainCredentialRules) {
  test_doubles::TempFolder home;
  lay_launchd(home.path(), launchd_receipt(kOrigin));
  const auto installation = *legacy::detect(home.path());
  ScriptedHost host;
  const std::pair<std::string, std::optional<LegacyError>> table[] = {
      {"tok\n", std::nullopt},
      {"\u00a0 tok \r\n", std::nullopt},
      {std::string(512, 't'), std::nullopt},
      {std::string(513, 't'), LegacyError::credential()},
      {"", LegacyError::credential()},
      {"to k", LegacyError::credential()},
      {"to\u2003k", LegacyError::credential()},
      {"tok\xff", LegacyError::io(std::make_error_code(std::errc::illegal_byte_sequence))},
  };
  for (const auto& [text, error] : table) {
    write(installation.credential, text);
    auto token = legacy::read_token(installation, host);
    if (error) {
      ASSERT_FALSE(token.ok()) << text;
      EXPECT_EQ(token.error(), *error) << text;
    } else {
      ASSERT_TRUE(token.ok()) << text;
      EXPECT_EQ(token->view(), support::utf8::trim(text));
    }
  }
  fs::remove(installation.credential);
  // A missing file passes ENOENT through. No read of a plain credential calls the host.
  EXPECT_EQ(legacy::read_token(installation, host).error(), LegacyError::io_errno(ENOENT));
  EXPECT_TRUE(host.calls.empty());
}

// A protected credential is decrypted by the host from credential.dpapi. Host failures pass
// through unchanged, and the decrypted text follows the same token rules, so inner space is
// refused.
TEST(ReadToken, ProtectedCredentialThroughTheHost) {
  test_doubles::TempFolder home;
  lay_terminal(home.path(), terminal_record(kOrigin));
  const auto installation = *legacy::detect(home.path());
  ScriptedHost host;
  EXPECT_EQ(legacy::read_token(installation, host)->view(), "protected-token");
  EXPECT_EQ(host.calls.back().path, client(home.path()) / "credential.dpapi");
  host.protected_text =
      support::fail(LegacyError::host("credential decrypt start: entity not found"));
  EXPECT_EQ(legacy::read_token(installation, host).error(),
            LegacyError::host("credential decrypt start: entity not found"));
  host.protected_text = std::string("two words");
  EXPECT_EQ(legacy::read_token(installation, host).error(), LegacyError::credential());
}

// stored_client_id_of returns any string at client.id, with no length limit. It returns nothing
// when the value is not a string, when client is not an object, or when the text is not JSON.
TEST(StoredClientId, AnyTextAtClientId) {
  const std::pair<std::string, std::optional<std::string>> table[] = {
      {item_of("client-x"), "client-x"},
      {R"({"client":{"id":")" + std::string(300, 'a') + R"("}})", std::string(300, 'a')},
      {R"({"client":{"id":7}})", std::nullopt},
      {R"({"client":"x"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, id] : table) {
    EXPECT_EQ(legacy::stored_client_id_of(support::SecretText(text)), id) << text;
  }
}

// runtime_idle creates sync.lock when it is missing and reports busy only while another holder has
// it exclusively. If the lock file cannot be made, here because a file sits where the client
// folder should be, it reports busy.
TEST(RuntimeIdle, TheRunLockDecides) {
  test_doubles::TempFolder home;
  fs::create_directories(client(home.path()));
  EXPECT_TRUE(legacy::runtime_idle(home.path()));
  EXPECT_TRUE(fs::exists(client(home.path()) / "sync.lock"));  // created and left
  {
    HeldLock lock(home.path());
    ASSERT_TRUE(lock.held());
    EXPECT_FALSE(legacy::runtime_idle(home.path()));
  }
  EXPECT_TRUE(legacy::runtime_idle(home.path()));

  test_doubles::TempFolder blocked;
  write(blocked / ".corvane/client", "a file where the folder should be");
  EXPECT_FALSE(legacy::runtime_idle(blocked.path()));
}

// run_lock_held never creates the lock file and counts only an exclusive hold. A shared hold by
// another probe leaves both checks reading free.
TEST(RunLockHeld, OnlyAClientsExclusiveLockCounts) {
  test_doubles::TempFolder home;
  const fs::path lock_file = client(home.path()) / "sync.lock";
  EXPECT_FALSE(legacy::run_lock_held(home.path()));
  EXPECT_FALSE(fs::exists(lock_file));  // a first run creates nothing here

  fs::create_directories(client(home.path()));
  write(lock_file, "");
  EXPECT_FALSE(legacy::run_lock_held(home.path()));
  {
    // Another probe in the middle of its test holds the lock shared.
    const int probe = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(probe, LOCK_SH | LOCK_NB), 0);
    EXPECT_FALSE(legacy::run_lock_held(home.path()));
    EXPECT_TRUE(legacy::runtime_idle(home.path()));
    ::close(probe);
  }
  {
    HeldLock lock(home.path());
    ASSERT_TRUE(lock.held());
    EXPECT_TRUE(legacy::run_lock_held(home.path()));
  }
  EXPECT_FALSE(legacy::run_lock_held(home.path()));
}

// A scheduled run and the restore's idle check, say, probing at once.
TEST(RunLock, ProbesAtTheSameMomentAllReadFree) {
  // Two threads probe the same lock 5000 times each. In no mix of the two checks may one probe see
  // the other as a running client.
  test_doubles::TempFolder home;
  fs::create_directories(client(home.path()));
  ASSERT_TRUE(legacy::runtime_idle(home.path()));  // creates the lock file
  std::atomic<int> ready{0};
  std::atomic<int> busy{0};
  // Each probe counts itself in and spins until both have arrived, so the two loops start together
  // and overlap.
  auto probe = [&](bool idle_check) {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    for (int i = 0; i < 5000; ++i) {
      const bool seen_busy =
          idle_check ? !legacy::runtime_idle(home.path()) : legacy::run_lock_held(home.path());
      if (seen_busy) busy.fetch_add(1);
    }
  };
  // The pairs cover two held-lock checks, one of each kind, and two idle checks.
  for (const auto& [first, second] : {std::pair{false, false}, {false, true}, {true, true}}) {
    ready = 0;
    busy = 0;
    std::thread other(probe, second);
    probe(first);
    other.join();
    EXPECT_EQ(busy.load(), 0) << "idle checks: " << first << ", " << second;
  }
}

}  // namespace
