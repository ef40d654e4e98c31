#include "remote.h"

#include <stdlib.h>

#include "installer_testutil.h"
#include "two_location.h"

namespace dovranel::remote {
namespace {

namespace fsys = std::filesystem;
using testutil::error_of;
using testutil::mode_of;
using testutil::read_text;
using testutil::TempDir;
using testutil::TempHome;
using testutil::write_text;

// The folder stays "default" and the end-to-end values stay unset, so a test that needs others
// sets them before encoding.
RemoteInstallInfo sample_info() {
  RemoteInstallInfo info;
  info.sync = config::Sync{"code", config::Mode::Pull, "default", {"a", "b"}};
  info.credentials = config::Credentials{"u1", "tok", std::nullopt};
  info.prop.daemon = true;
  info.prop.log_level = "info";
  info.detail = config::SetupDetail{true, false, std::nullopt};
  return info;
}

TEST(InstallInfoTest, CompactJsonWithTheFourMembersInOrderReadsBack) {
  RemoteInstallInfo info = sample_info();
  Result<std::string> text = encode_install_info(info);
  ASSERT_TRUE(text.ok()) << text.error().text();
  // Compared byte for byte, so member order, missing whitespace and the explicit nulls all count.
  // The folder "default" does not appear in the text, and the equality check after decoding shows
  // that the reader puts it back.
  EXPECT_EQ(*text,
            R"({"sync":{"path":"code","mode":"pull","exclude":["a","b"]},)"
            R"("credentials":{"user_id":"u1","authentication_token":"tok","e2e_encryption_password":null},)"
            R"("prop":{"host":null,"port":null,"daemon":true,"log_level":"info","source_of_truth":"server",)"
            R"("require_direct_connection":false,"expose_port":0,"expose":false},)"
            R"("detail":{"start_on_login":true,"add_to_path":false,"e2e_encryption_password":null}})");
  Result<RemoteInstallInfo> back = decode_install_info(*text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, info);

  // The second round covers what the first left out: a folder other than "default" has to be
  // written, and the optional passwords and a machine id have to survive the round trip.
  info.sync.folder = "work";
  info.credentials.e2e_encryption_password = "e2e";
  info.detail.e2e_encryption_password = "e2e";
  info.prop.source_of_truth = prot::SourceOfTruth::machine(Uuid::new_v4());
  text = encode_install_info(info);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("folder":"work")"), std::string::npos);
  back = decode_install_info(*text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, info);
}

TEST(InstallInfoTest, IncompleteOrAmbiguousDocumentsAreRefused) {
  const std::string full = *encode_install_info(sample_info());
  // "detail" is the last member, so cutting at its comma and closing the outer object again leaves
  // valid JSON that lacks just that member. Without the added brace the case would meet a syntax
  // error instead.
  const std::string without_detail = full.substr(0, full.find(R"(,"detail")")) + "}";
  struct Case {
    std::string text;
    std::string error;
  };
  // In the second case both values also have the wrong type and other members are absent, yet the
  // duplicate is what must be reported.
  const Case cases[] = {
      {without_detail, "missing field `detail`"},
      {R"({"sync":1,"sync":2})", "duplicate field `sync`"},
      {"[]", "invalid type: sequence, expected struct RemoteInstallInfo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(decode_install_info(c.text)), c.error) << c.text;
  }
  // Unknown members are ignored.
  std::string extra = full;
  // Position 1 is just behind the opening brace, and the trailing comma joins the new member to
  // "sync". Its value is an array, so the reader has to skip a nested value and not only a scalar.
  extra.insert(1, R"("later":[1,2],)");
  EXPECT_TRUE(decode_install_info(extra).ok());
}

TEST(RemoteHostTest, HostsThatReadAsOptionsAreRefused) {
  for (const char* host : {"-oProxyCommand=touch /tmp/x", "-", "-p22", ""}) {
    EXPECT_NE(error_of(check_remote_host(host)).find("refusing host"), std::string::npos) << host;
  }
  // Only a dash at the very start is refused: "user@-" begins with "u" and passes.
  for (const char* host : {"example.com", "user@127.0.0.1", "a-b", "user@-"}) {
    EXPECT_TRUE(check_remote_host(host).ok()) << host;
  }
}

// Puts `ssh` and `scp` stand-ins first on PATH that record that they ran.
class FakeTools {
 public:
  FakeTools() {
    for (const char* tool : {"ssh", "scp"}) {
      const fsys::path p = dir_.path() / tool;
      write_text(p, "#!/bin/sh\necho \"$0 $*\" >> '" + log().native() + "'\n");
      fsys::permissions(p, fsys::perms::owner_all);
    }
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const char* old = std::getenv("PATH");
    if (old) saved_ = old;
    ::setenv("PATH", (dir_.path().native() + ":" + saved_).c_str(), 1);
  }
  // The destructor body runs before the members are destroyed, so PATH stops naming the directory
  // before dir_ goes.
  ~FakeTools() { ::setenv("PATH", saved_.c_str(), 1); }
  fsys::path log() const { return dir_.path() / "ran.log"; }

 private:
  TempDir dir_;
  std::string saved_;
};

TEST(RemoteInstallTest, AHostThatReadsAsAnOptionRunsNothing) {
  TempHome home;
  FakeTools tools;
  // The host string carries a touch of this path, so the file would appear if the option were ever
  // carried out.
  const fsys::path marker = home.root() / "x";
  const std::string host = "-oProxyCommand=touch " + marker.native();
  RemoteInstall install{host, "dir", "default", {}, config::Mode::PushPull, {}};
  EXPECT_NE(error_of(std::move(install).run()).find("refusing host"), std::string::npos);
  // Through the two-location command: not even the local end is added.
  fsys::create_directories(home.main());
  // A readable configuration lets the read callback succeed, so the expected refusal is about the
  // host and not about a missing Config.toml.
  write_text(home.main() / config::kConfigFileName, *config::UserConfig{}.to_toml());
  two_location::CreateSync create{
      config::Location{config::PathSpec{config::PathSpec::Local{home.root() / "local"}}},
      config::Location::from_str(host + ":dir"),
      {},
      config::Mode::PushPull};
  action::ActionLogger logger;
  const install::ReadConfig read = [&] { return config::InitInfo::create(home.main()); };
  // Agrees to every question, so a declined prompt cannot be what stops the command.
  const install::AskYesNo ask = [](std::string_view, bool) -> Result<bool> { return true; };
  EXPECT_NE(error_of(std::move(create).run(logger, read, ask)).find("refusing host"),
            std::string::npos);
  // Read again from disk: the valid local end must not have been stored before the remote end was
  // refused.
  EXPECT_TRUE(config::InitInfo::create(home.main())->config.sync.empty());
  EXPECT_FALSE(fsys::exists(marker));
  EXPECT_FALSE(fsys::exists(tools.log()));
}

// ---- The receiving side ----------------------------------------------------------------------

class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Plain text is enough here, since the tests compare the installed file's bytes and never run
    // it.
    exe_ = home_.root() / "uploaded-dovranel";
    write_text(exe_, "executable bytes");
    info_path_ = home_.home() / std::string(kInstallInfoName);
  }
  void write_info(const RemoteInstallInfo& info) {
    write_text(info_path_, *encode_install_info(info));
    ::chmod(info_path_.c_str(), 0600);
  }
  Status receive() {
    action::ActionLogger logger;
    return ReceiveRemoteInstall{info_path_, exe_}.run(logger);
  }
  void write_config(const config::UserConfig& config) {
    fsys::create_directories(home_.main());
    write_text(home_.main() / config::kConfigFileName, *config.to_toml());
  }

  TempHome home_;
  fsys::path exe_, info_path_;
};

TEST_F(ReceiveTest, WithoutAConfigurationANewInstallationIsWrittenFromTheDocument) {
  RemoteInstallInfo info = sample_info();
  // The test does not create this directory. The later call to canonical throws for a missing
  // path, so the check also shows that the receiver expanded the tilde and made the directory.
  info.sync.path = "~/code";
  info.credentials.e2e_encryption_password = "value";
  info.detail.e2e_encryption_password = "value";
  info.prop.source_of_truth = prot::SourceOfTruth::machine(Uuid::new_v4());
  write_info(info);
  ASSERT_TRUE(receive().ok());
  EXPECT_FALSE(fsys::exists(info_path_));
  Result<config::InitInfo> written = config::InitInfo::create(home_.main());
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(written->config.credentials, info.credentials);
  EXPECT_EQ(written->config.prop, info.prop);
  EXPECT_NE(written->config.unique_id, Uuid{});
  // The document names another machine as source of truth; the new installation must keep that
  // reference but take an id of its own.
  EXPECT_NE(prot::SourceOfTruth::machine(written->config.unique_id), info.prop.source_of_truth);
  ASSERT_EQ(written->config.sync.size(), 1u);
  EXPECT_EQ(written->config.sync[0].path, fsys::canonical(home_.home() / "code"));
  EXPECT_EQ(written->config.sync[0].mode, config::Mode::Pull);
  EXPECT_EQ(written->config.sync[0].exclude, info.sync.exclude);
  EXPECT_EQ(read_text(home_.main() / std::string(install::kExecutableName)), "executable bytes");
  EXPECT_EQ(mode_of(home_.main()), 0700u);
  EXPECT_EQ(mode_of(home_.main() / config::kConfigFileName), 0600u);
}

TEST_F(ReceiveTest, AnExistingConfigurationKeepsItsOwnAccountWithAWarningAndGainsThePath) {
  config::UserConfig own;
  own.credentials = config::Credentials{"someone else", "their token", std::nullopt};
  own.unique_id = Uuid::new_v4();
  own.prop.log_level = "info";
  // Creates "code" along with "inner", because canonical needs existing paths.
  fsys::create_directories(home_.home() / "code" / "inner");
  // Entries inside the new path and around it are replaced without a question.
  own.sync = {
      config::Sync{
          fsys::canonical(home_.home() / "code" / "inner"), config::Mode::Push, "other", {}},
      config::Sync{fsys::canonical(home_.home()), config::Mode::PushPull, "default", {}},
      config::Sync{"/elsewhere", config::Mode::PushPull, "default", {}}};
  write_config(own);
  RemoteInstallInfo info = sample_info();
  info.sync.path = home_.home() / "code";
  // A fresh id differs from the source of truth in the existing configuration, which brings out
  // the second warning.
  info.prop.source_of_truth = prot::SourceOfTruth::machine(Uuid::new_v4());
  write_info(info);

  testing::internal::CaptureStdout();
  Status received = receive();
  // Fetched before the first assertion, since an early return from ASSERT_TRUE would leave stdout
  // captured.
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(received.ok()) << received.error().text();
  EXPECT_FALSE(fsys::exists(info_path_));
  EXPECT_NE(out.find("This machine is set up for another account"), std::string::npos) << out;
  EXPECT_NE(out.find("This machine names another source of truth"), std::string::npos) << out;
  Result<config::InitInfo> after = config::InitInfo::create(home_.main());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->config.credentials, own.credentials);
  EXPECT_EQ(after->config.unique_id, own.unique_id);
  EXPECT_EQ(after->config.prop, own.prop);
  // Of three entries, the one inside the new path and the one around it go, "/elsewhere" stays and
  // the new path is appended: 3 - 2 + 1 = 2.
  ASSERT_EQ(after->config.sync.size(), 2u);
  EXPECT_EQ(after->config.sync[0].path, "/elsewhere");
  EXPECT_EQ(after->config.sync[1].path, fsys::canonical(home_.home() / "code"));
  EXPECT_FALSE(fsys::exists(home_.main() / std::string(install::kExecutableName)));
}

TEST_F(ReceiveTest, FailuresLeaveTheConfigurationAsItWasAndTheDocumentGone) {
  write_text(home_.home() / "a file", "not a directory");
  RemoteInstallInfo onto_file = sample_info();
  onto_file.sync.path = home_.home() / "a file";
  struct Case {
    std::string name;
    std::optional<std::string> config;  // none: no Config.toml
    std::string document;
    std::string error_start;
  };
  const std::string valid = *config::UserConfig{}.to_toml();
  const Case cases[] = {
      {"invalid configuration", "user_id = 3\n", *encode_install_info(sample_info()),
       "the existing Config.toml could not be read and was left as it is: error parsing "
       "Config.toml"},
      {"path names a file", valid, *encode_install_info(onto_file), "not a directory"},
      {"document is not JSON", valid, "{token", "deserializing: "},
      {"document is not JSON, new machine", std::nullopt, "{", "deserializing: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so each must start without the main directory the previous one
    // left.
    fsys::remove_all(home_.main());
    if (c.config) {
      fsys::create_directories(home_.main());
      write_text(home_.main() / config::kConfigFileName, *c.config);
    }
    // Written raw, because write_info can only produce well-formed documents.
    write_text(info_path_, c.document);
    const std::string error = error_of(receive());
    // Only the start is compared, so further detail after it does not matter.
    EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << error;
    EXPECT_FALSE(fsys::exists(info_path_));
    if (c.config) {
      EXPECT_EQ(read_text(home_.main() / config::kConfigFileName), *c.config);
    } else {
      // On a new machine a bad document must be rejected without leaving even an empty main
      // directory behind.
      EXPECT_FALSE(fsys::exists(home_.main()));
    }
  }
  // The last case removed the document, so this call finds none to read. Searching backwards from
  // position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(error_of(receive()).rfind("reading install info: ", 0), 0u);
}

}  // namespace
}  // namespace dovranel::remote
