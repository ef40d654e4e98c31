// Setup and the setup entry as the user meets them: the setup driver (a program that runs the
// setup entry) on a pseudo-terminal or with piped input, against the web API stand-in, in a
// temporary home and main directory; and the questions in this process over a pipe.
#include "setup.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <regex>

#include "installer_testutil.h"
#include "webapi.h"

namespace dovranel::setup {
namespace {

namespace fsys = std::filesystem;
using testbed::WebApiStandIn;
using testutil::read_text;
using testutil::write_text;

// How long one expected text may take to appear before the test gives up (a hang guard).
constexpr std::chrono::seconds kPatience{60};

const std::string kBold = "\x1b[1m";
const std::string kUnbold = "\x1b[22m";
const std::string kRed = "\x1b[91m";
const std::string kGreen = "\x1b[92m";
const std::string kYellow = "\x1b[93m";
const std::string kReset = "\x1b[0m";

std::string b(std::string_view s) { return kBold + std::string(s) + kUnbold; }

// The output with the terminal's "\r\n" line ends as "\n".
std::string unix_lines(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// A temporary home and main directory, the stand-in, and a copy of the setup driver (setup
// moves the running executable into the main directory).
class SetupFixture : public ::testing::Test {
 protected:
  SetupFixture() {
    fsys::create_directories(home());
    fsys::create_directories(bin_dir());
    api_.add_token("tok", "alice");
    api_.add_token_document("tok-server", R"({"user_id":"alice","config":{"source_of_truth":"server"}})");
  }

  fsys::path home() const { return tmp_.path() / "home"; }
  fsys::path main_dir() const { return tmp_.path() / "main"; }
  fsys::path bin_dir() const { return tmp_.path() / "bin"; }
  fsys::path driver() const { return bin_dir() / "setup_driver"; }
  fsys::path config_path() const { return main_dir() / "Config.toml"; }

  // A copy of the driver to run (a successful setup moves the previous one away).
  fsys::path fresh_driver() const {
    if (fsys::exists(driver())) return driver();
    std::error_code ec;
    fsys::create_hard_link(DOVRANEL_SETUP_DRIVER, driver(), ec);
    if (ec) fsys::copy_file(DOVRANEL_SETUP_DRIVER, driver());
    return driver();
  }

  // The driver's environment: only what it needs, plus `extra`.
  std::vector<std::string> environment(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home().native()},
        {"TERM", "xterm"},
        {"DOVRANEL_DIR", main_dir().native()},
        {"DOVRANEL_API_BASE", api_.base_url()},
    };
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }

  static std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  struct Finished {
    int status = 0;  // as waitpid reports it
    std::string out;
  };

  // Runs the driver with `input` as its standard input (a file) and its output in a file.
  Finished run_piped(const std::vector<std::string>& args, const std::string& input,
                     const std::map<std::string, std::string>& env = {}) {
    return run_piped(fresh_driver(), args, input, env);
  }
  Finished run_piped(const fsys::path& program, const std::vector<std::string>& args,
                     const std::string& input, const std::map<std::string, std::string>& env) {
    const fsys::path in = tmp_.path() / "stdin", out = tmp_.path() / "stdout";
    write_text(in, input);
    std::vector<std::string> argv_s = {program.native()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = environment(env);
    auto argv = c_strings(argv_s);
    auto envp = c_strings(env_s);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    Finished f;
    if (rc != 0) return f;
    EXPECT_EQ(::waitpid(pid, &f.status, 0), pid);
    f.out = read_text(out);
    return f;
  }

  // A valid configuration with `unique_id` written as setup would; this machine is its source of
  // truth unless `source_of_truth` names another.
  std::string write_valid_config(
      const Uuid& unique_id, std::optional<prot::SourceOfTruth> source_of_truth = std::nullopt) {
    config::UserConfig c;
    c.credentials.user_id = "alice";
    c.credentials.authentication_token = "old-token";
    c.prop.source_of_truth = source_of_truth.value_or(prot::SourceOfTruth::machine(unique_id));
    c.unique_id = unique_id;
    Result<std::string> text = c.to_toml();
    EXPECT_TRUE(text.ok());
    fsys::create_directories(main_dir());
    write_text(config_path(), *text);
    return *text;
  }

  size_t set_config_count() const {
    size_t n = 0;
    for (const auto& r : api_.records()) n += r.method == "POST" ? 1 : 0;
    return n;
  }

  testutil::TempDir tmp_;
  WebApiStandIn api_;
};

// ---- On a pseudo-terminal ------------------------------------------------------------------

// The driver on a pseudo-terminal that is its controlling terminal. The test keeps the terminal's
// own end open too, to read its settings and so that output stays readable after the child ends.
class PtyDriver {
 public:
  PtyDriver(const fsys::path& exe, std::vector<std::string> env) {
    std::vector<std::string> argv_s = {exe.native()};
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(slave_, 2);
      ::close(master_);
      ::close(slave_);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~PtyDriver() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  void send(std::string_view text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Waits until `text` appears in the output after what earlier calls consumed; returns the
  // output up to and including it (line ends as "\n"), or fails the test.
  std::string expect(std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      std::string all = unix_lines(raw_);
      size_t at = all.find(text, consumed_);
      if (at != std::string::npos) {
        std::string seen = all.substr(consumed_, at + text.size() - consumed_);
        consumed_ = at + text.size();
        return seen;
      }
      if (std::chrono::steady_clock::now() > deadline || (exited_ && !read_some(0))) {
        ADD_FAILURE() << "never saw " << testing::PrintToString(std::string(text))
                      << " after: " << testing::PrintToString(all.substr(consumed_));
        return "";
      }
      read_some(200);
    }
  }

  // Waits for the child to end and returns its status as waitpid reports it; the rest of the
  // output is read.
  int wait() {
    if (!exited_) {
      EXPECT_EQ(::waitpid(pid_, &status_, 0), pid_);
      exited_ = true;
    }
    while (read_some(0)) {
    }
    return status_;
  }
  // Everything not yet consumed by `expect`.
  std::string rest() { return unix_lines(raw_).substr(consumed_); }
  const std::string& raw() const { return raw_; }

  bool echo_on() const {
    struct termios t {};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }

 private:
  bool read_some(int timeout_ms) {
    if (!exited_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        status_ = st;
      }
    }
    struct pollfd p {master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    raw_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string raw_;
  size_t consumed_ = 0;
};

class SetupPtyTest : public SetupFixture {};

// The whole dialogue, every answer typed on the terminal.
TEST_F(SetupPtyTest, DialogueOnATerminal) {
  write_text(home() / ".profile", "# mine\n");
  api_.add_token_document("s3cr3t-tok",
                          R"({"user_id":"alice","config":{"source_of_truth":"server"}})");
  const std::string preset = std::string(64, 'a');
  PtyDriver t(fresh_driver(), environment({{"DOVRANEL_E2E", preset}}));
  const std::string token_q =
      "\nPlease go to " + b(api_.base_url() + "setup") + " and enter the token shown there.\n> ";

  // A wrong token: not echoed, the error in red, the same question again.
  t.expect(token_q);
  t.send("wrong-one\n");
  EXPECT_EQ(t.expect("\n"), "\n");  // the line end alone is echoed
  t.expect(kRed + "token \"wrong-one\" was invalid" + kReset + "\n" + token_q);
  t.send("s3cr3t-tok\n");
  std::string before_listing = t.expect("Advanced settings");
  EXPECT_NE(before_listing.find(kGreen + "user_id = alice" + kReset), std::string::npos)
      << before_listing;
  // This account's source of truth is the service.
  const std::string menu3 =
      "\nEnter " + b("1") + " to complete installation.\nEnter " + b("2") +
      " to edit the above advanced settings.\nEnter " + b("3") +
      " to overwrite the source of truth to be this machine. (You will have to rerun setup on "
      "all other machines.)\n(default: " + b("1") + ")\n> ";
  std::string listing = t.expect(menu3);
  EXPECT_EQ(listing,
            " (can usually be left at their defaults):\n" + kGreen + "start_on_login = true" +
                kReset + "\n" + kGreen + "add_to_path = true" + kReset + "\n" + kGreen +
                "end_to_end_encryption_key = " + std::string(kKeyMask) + kReset + "\n" + kGreen +
                "source_of_truth = " + std::string(kServiceDomain) + kReset + "\n" + menu3);

  // A wrong choice: quoted, then the question again without the listing.
  t.send("4\n");
  EXPECT_EQ(t.expect(menu3), "4\n" + kRed + "\"4\" is not a valid option" + kReset + "\n" + menu3);

  // Editing: a yes/no question with its default in capitals, repeated for a wrong answer.
  t.send("2\n");
  const std::string start_q = "\nStart on login? [" + b("Y") + "/" + b("n") + "]\n> ";
  t.expect(start_q);
  t.send("yes\n");
  EXPECT_EQ(t.expect(start_q), "yes\n" + kRed + "Please enter y or n." + kReset + "\n" + start_q);
  t.send("n\n");
  t.expect("\nAdd to path? [" + b("Y") + "/" + b("n") + "]\n> ");
  t.send("\n");
  const std::string first_q = "Enter a passphrase, or enter nothing to skip:\n> ";
  EXPECT_EQ(t.expect(first_q), "\n\nTo use end-to-end encryption, enter a passphrase.\n" +
                                   kYellow +
                                   "If you lose your passphrase, you will be unable to read your "
                                   "data." +
                                   kReset + "\n" + first_q);
  t.send("pass-one\n");
  t.expect("Enter the same passphrase again:\n> ");
  t.send("pass-two\n");
  EXPECT_EQ(t.expect(first_q), "\n" + kRed + "passphrases did not match" + kReset + "\n" + first_q);
  // An empty passphrase removes the value that came from the environment.
  t.send("\n");
  t.expect(kGreen + "end_to_end_encryption_key = <none>" + kReset);
  t.expect(menu3);
  t.send("2\n");
  t.expect("Start on login?");
  t.send("\n");  // the current value (now no) is the default
  t.expect("Add to path?");
  t.send("\n");
  t.expect(first_q);
  t.send("correct horse\n");
  t.expect("again:\n> ");
  t.send("correct horse\n");
  t.expect(kGreen + "start_on_login = false" + kReset);
  t.expect(kGreen + "end_to_end_encryption_key = " + std::string(kKeyMask) + kReset);
  t.expect(menu3);

  // Choosing this machine: its id is listed and the choice is no longer offered.
  t.send("3\n");
  std::string after3 = t.expect("(default: " + b("1") + ")\n> ");
  std::smatch m;
  std::regex id_line("source_of_truth = ([0-9a-f-]{36})");
  ASSERT_TRUE(std::regex_search(after3, m, id_line)) << after3;
  const std::string machine = m[1];
  EXPECT_EQ(after3.find("Enter " + b("3")), std::string::npos);
  EXPECT_EQ(set_config_count(), 0u);  // nothing is stored before the installation

  t.send("\n");
  t.expect("result: ok user_id=alice unique_id=" + machine);
  int status = t.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(t.echo_on());

  // No secret ever reached the terminal.
  for (const char* secret : {"s3cr3t-tok", "pass-one", "pass-two", "correct horse"})
    EXPECT_EQ(t.raw().find(secret), std::string::npos) << secret;

  Result<config::InitInfo> info = config::InitInfo::create(main_dir());
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->config.credentials.authentication_token, "s3cr3t-tok");
  EXPECT_EQ(info->config.credentials.e2e_encryption_password, derive_e2e_value("correct horse"));
  EXPECT_EQ(info->config.prop.source_of_truth.to_string(), machine);
  EXPECT_EQ(info->config.unique_id.to_string(), machine);
  // Not started on login; the search path line only.
  EXPECT_EQ(count(read_text(home() / ".profile"), "daemon start"), 0u);
  EXPECT_EQ(count(read_text(home() / ".profile"), "export PATH="), 1u);

  // The source of truth was stored once, after the installation.
  auto records = api_.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(set_config_count(), 1u);
  EXPECT_EQ(records.back().method, "POST");
  EXPECT_EQ(records.back().body, R"({"token":"s3cr3t-tok","config":{"source_of_truth":")" +
                                     machine + R"("}})");
}

// Ctrl-C or the end of input at a question read without echo: the terminal gets its echo back,
// nothing is written and nothing stored.
TEST_F(SetupPtyTest, InterruptedOrEndedInputRestoresTheTerminal) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // typed before the interruption
    std::string last_prompt;           // seen before it
    std::string key;                   // "\x03" (Ctrl-C) or "\x04" (Ctrl-D)
  };
  const std::vector<Case> cases = {
      {"Ctrl-C at the token", {}, "and enter the token shown there.\n> ", "\x03"},
      {"end of input at the token", {}, "and enter the token shown there.\n> ", "\x04"},
      {"Ctrl-C at a passphrase", {"tok-server", "2", "", ""}, "skip:\n> ", "\x03"},
      {"end of input at a passphrase", {"tok-server", "2", "", ""}, "skip:\n> ", "\x04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyDriver t(fresh_driver(), environment({}));
    for (const std::string& a : c.answers) {
      t.expect("> ");
      t.send(a + "\n");
    }
    t.expect(c.last_prompt);
    t.send(c.key);
    int status = t.wait();
    if (c.key == "\x03") {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      EXPECT_NE(t.rest().find("result: error: EOF"), std::string::npos) << t.rest();
    }
    EXPECT_TRUE(t.echo_on());
    EXPECT_FALSE(fsys::exists(main_dir()));
    EXPECT_EQ(set_config_count(), 0u);
  }
}

// ---- Piped input -----------------------------------------------------------------------------

class SetupPipedTest : public SetupFixture {};

// Unattended setup with DOVRANEL_TOKEN: every default, only the first-machine and overwrite
// questions, read from standard input.
TEST_F(SetupPipedTest, UnattendedSetup) {
  struct Case {
    std::string name;
    std::string token;
    bool existing_config;
    std::string input;
    std::string want_result;  // the driver's last line starts with it
    size_t questions;         // prompts shown
    bool stores;              // a SetConfig is sent
    bool kept_names_server = false;  // the existing configuration's source of truth
  };
  const std::vector<Case> cases = {
      {"account with a source of truth asks nothing", "tok-server", false, "", "result: ok", 0,
       false},
      {"first machine, end of input", "tok", false, "", "result: error: EOF", 1, false},
      {"first machine, yes", "tok", false, "y\n", "result: ok", 1, true},
      {"first machine, no", "tok", false, "n\n", "result: error: setup cancelled by user", 1,
       false},
      {"invalid token", "bad\"one", false, "", R"(result: error: token "bad\"one" was invalid)",
       0, false},
      {"existing configuration, keep it", "tok-server", true, "n\n", "result: ok", 1, false},
      {"existing configuration, first machine, overwrite", "tok", true, "y\ny\n", "result: ok", 2,
       true},
      // The kept configuration names this machine: the account may point at it.
      {"existing configuration, first machine, keep it", "tok", true, "y\nn\n", "result: ok", 2,
       true},
      // It names the service: the account is not pointed at a machine set up otherwise.
      {"existing configuration naming the service, first machine, keep it", "tok", true,
       "y\nn\n", "result: ok", 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(main_dir());
    api_.add_token("tok", "alice");  // an account without settings again
    const Uuid old_id = Uuid::new_v4();
    std::string old_text;
    if (c.existing_config) {
      old_text = write_valid_config(old_id, c.kept_names_server
                                                ? std::optional(prot::SourceOfTruth::server())
                                                : std::nullopt);
    }
    size_t stored_before = set_config_count();

    Finished f = run_piped({"--force"}, c.input,
                           {{"DOVRANEL_TOKEN", c.token}, {"DOVRANEL_E2E", "e2e-value"}});
    EXPECT_NE(f.out.find(c.want_result), std::string::npos) << f.out;
    EXPECT_EQ(count(f.out, "\n> "), c.questions) << f.out;
    EXPECT_EQ(set_config_count() - stored_before, c.stores ? 1u : 0u);
    // No menu in unattended setup.
    EXPECT_EQ(f.out.find("Advanced settings"), std::string::npos);
    if (c.want_result != "result: ok") {
      // Nothing written on failure: the configuration is as it was.
      if (c.existing_config) {
        EXPECT_EQ(read_text(config_path()), old_text);
      } else {
        EXPECT_FALSE(fsys::exists(main_dir()));
      }
      continue;
    }
    Result<config::InitInfo> info = config::InitInfo::create(main_dir());
    ASSERT_TRUE(info.ok()) << info.error().text();
    if (c.existing_config) {
      EXPECT_NE(f.out.find("Re-running setup (configuration at " + main_dir().native() +
                           " already exists)"),
                std::string::npos);
      // Setting up again keeps this machine's identity.
      EXPECT_EQ(info->config.unique_id, old_id);
    }
    // The last answer declined to overwrite: the configuration keeps its bytes.
    const bool kept = c.existing_config && c.input.ends_with("n\n");
    if (kept) {
      EXPECT_EQ(read_text(config_path()), old_text);
    } else {
      EXPECT_EQ(info->config.credentials.authentication_token, c.token);
      EXPECT_EQ(info->config.credentials.e2e_encryption_password, "e2e-value");
      EXPECT_TRUE(info->config.prop.daemon);
      EXPECT_TRUE(info->config.prop.expose);
      EXPECT_EQ(info->config.prop.log_level, "info");
    }
    Result<config::SetupDetail> detail =
        config::read_setup_detail(read_text(main_dir() / "detail.toml"));
    ASSERT_TRUE(detail.ok());
    EXPECT_TRUE(detail->start_on_login);
    EXPECT_TRUE(detail->add_to_path);
    if (c.kept_names_server) {
      EXPECT_NE(f.out.find("The account's source of truth was not changed, since the kept "
                           "Config.toml names another"),
                std::string::npos)
          << f.out;
    }
    if (c.stores) {
      EXPECT_EQ(api_.records().back().body,
                R"({"token":"tok","config":{"source_of_truth":")" +
                    info->config.unique_id.to_string() + R"("}})");
      EXPECT_EQ(info->config.prop.source_of_truth,
                prot::SourceOfTruth::machine(info->config.unique_id));
    }
    EXPECT_TRUE(fsys::exists(main_dir() / "dovranel"));
    EXPECT_FALSE(fsys::exists(driver()));  // moved in
  }
}

// An empty end-to-end value would make the daemon refuse every root: setup refuses it first,
// interactive or not, naming the variable, and nothing is looked up or written.
TEST_F(SetupPipedTest, AnEmptyEndToEndValueIsRefused) {
  for (bool unattended : {true, false}) {
    SCOPED_TRACE(unattended);
    fsys::remove_all(main_dir());
    const size_t records = api_.records().size();
    std::map<std::string, std::string> env = {{"DOVRANEL_E2E", ""}};
    if (unattended) env["DOVRANEL_TOKEN"] = "tok-server";
    Finished f = run_piped({"--force"}, "tok-server\n", env);
    EXPECT_NE(f.out.find("result: error: DOVRANEL_E2E is set but empty"), std::string::npos)
        << f.out;
    EXPECT_EQ(count(f.out, "\n> "), 0u) << f.out;
    EXPECT_EQ(api_.records().size(), records);
    EXPECT_FALSE(fsys::exists(main_dir()));
  }
}

// Setup stopped at any question (the input ends there) stores no source of truth and leaves the
// configuration as it was; answering every question stores it once and keeps the machine's id.
TEST_F(SetupPipedTest, CancelledAtEachQuestionStoresNothing) {
  const Uuid old_id = Uuid::new_v4();
  // token, first machine, edit (start, path, passphrase twice), this machine, done, overwrite
  const std::vector<std::string> answers = {"tok", "y", "2", "n", "n", "pp", "pp", "3", "", "y"};
  for (size_t k = 0; k <= answers.size(); ++k) {
    SCOPED_TRACE(k);
    fsys::remove_all(main_dir());
    const std::string old_text = write_valid_config(old_id);
    std::string input;
    for (size_t i = 0; i < k; ++i) input += answers[i] + "\n";
    size_t stored_before = set_config_count();
    Finished f = run_piped({"--force"}, input);
    if (k < answers.size()) {
      EXPECT_NE(f.out.find("result: error: EOF"), std::string::npos) << f.out;
      EXPECT_EQ(set_config_count(), stored_before);
      EXPECT_EQ(read_text(config_path()), old_text);
      EXPECT_FALSE(fsys::exists(main_dir() / "detail.toml"));
      continue;
    }
    EXPECT_NE(f.out.find("\nresult: ok user_id=alice unique_id=" + old_id.to_string()),
              std::string::npos)
        << f.out;
    EXPECT_EQ(set_config_count(), stored_before + 1);
    Result<config::InitInfo> info = config::InitInfo::create(main_dir());
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(info->config.unique_id, old_id);
    EXPECT_EQ(info->config.credentials.e2e_encryption_password, derive_e2e_value("pp"));
  }
}

// The setup entry: when it reads, when it sets up, and what it prints.
TEST_F(SetupPipedTest, EntryReadsOrSetsUp) {
  struct Case {
    std::string name;
    std::string config;  // "" none, "valid", or the file's text
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string input;
    std::string want_out;  // exactly, with "<ID>" for the configuration's unique_id; or
    std::vector<std::string> want_parts;  // these texts, in order
    size_t setups = 0;                    // setup dialogues begun (token lookups)
  };
  const std::string nonint = "result: error: cannot run setup in non-interactive mode\n";
  const std::string invalid =
      "The configuration was invalid: error parsing Config.toml: ";
  const std::string fix = "You can fix it manually, or overwrite it by rerunning setup:\n";
  const std::vector<Case> cases = {
      {"valid, non-interactive", "valid", {"--non-interactive"}, {}, "",
       "result: ok user_id=alice unique_id=<ID>\n", {}, 0},
      {"valid, interactive", "valid", {}, {}, "", "result: ok user_id=alice unique_id=<ID>\n", {},
       0},
      {"forced and non-interactive", "valid", {"--force", "--non-interactive"}, {}, "", nonint, {},
       0},
      {"missing, non-interactive", "", {"--non-interactive"}, {}, "", nonint, {}, 0},
      {"syntax error, non-interactive", "user_id = \n", {"--non-interactive"}, {}, "", "",
       {invalid, fix, nonint}, 0},
      // Declining to overwrite leaves it invalid: reported again, and setup starts again.
      {"invalid, overwrite declined", "user_id = \n", {}, {{"DOVRANEL_TOKEN", "tok-server"}},
       "n\n", "", {invalid, fix, "Overwrite Config.toml?", invalid, fix, "result: error: EOF"}, 2},
      // Forced over a valid configuration: one setup, then its configuration is returned.
      {"forced", "valid", {"--force"}, {{"DOVRANEL_TOKEN", "tok-server"}}, "y\n", "",
       {"Re-running setup", "Overwrite Config.toml?", "result: ok user_id=alice"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(main_dir());
    const Uuid id = Uuid::new_v4();
    std::string before;
    if (c.config == "valid") {
      before = write_valid_config(id);
    } else if (!c.config.empty()) {
      fsys::create_directories(main_dir());
      write_text(config_path(), c.config);
      before = c.config;
    }
    size_t lookups_before = api_.records().size();
    Finished f = run_piped(c.args, c.input, c.env);
    if (!c.want_out.empty()) {
      std::string want = c.want_out;
      if (auto at = want.find("<ID>"); at != std::string::npos)
        want.replace(at, 4, id.to_string());
      EXPECT_EQ(f.out, want);
    }
    size_t from = 0;
    for (const std::string& part : c.want_parts) {
      size_t at = f.out.find(part, from);
      EXPECT_NE(at, std::string::npos) << part << " in " << f.out;
      if (at != std::string::npos) from = at + part.size();
    }
    EXPECT_EQ(api_.records().size() - lookups_before, c.setups);
    if (c.setups == 0) {
      // Nothing was created or changed.
      if (before.empty()) {
        EXPECT_FALSE(fsys::exists(main_dir()));
      } else {
        EXPECT_EQ(read_text(config_path()), before);
      }
    }
  }
}

// ---- The program -----------------------------------------------------------------------------

// The process id recorded in the main directory's daemon file, or none.
std::optional<pid_t> daemon_pid(const fsys::path& maindir) {
  const std::string text = read_text(maindir / "daemon.toml");
  const size_t at = text.find("pid = ");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(text.substr(at + 6)));
}

bool alive(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class SetupProgramTest : public SetupFixture {
 protected:
  ~SetupProgramTest() override {
    // Nothing is left running, whatever the test saw.
    if (std::optional<pid_t> pid = daemon_pid(main_dir()); pid && alive(*pid)) ::kill(*pid, SIGKILL);
  }
};

// `dovranel init` on a fresh account, unattended: the installation is written, the program moves
// itself into the main directory, and the daemon it started runs from there until stopped.
TEST_F(SetupProgramTest, InitSetsAMachineUp) {
  const fsys::path program = bin_dir() / "dovranel";
  std::error_code ec;
  fsys::create_hard_link(DOVRANEL_BIN, program, ec);
  if (ec) fsys::copy_file(DOVRANEL_BIN, program);
  write_text(home() / ".bash_profile", "");

  // The first machine of the account: only that question is asked.
  Finished f = run_piped(program, {"init"}, "y\n", {{"DOVRANEL_TOKEN", "tok"}});
  ASSERT_TRUE(WIFEXITED(f.status) && WEXITSTATUS(f.status) == 0) << f.out;
  EXPECT_EQ(count(f.out, "\n> "), 1u) << f.out;
  EXPECT_NE(f.out.find("The Dovranel daemon is running."), std::string::npos) << f.out;
  EXPECT_FALSE(fsys::exists(program));
  EXPECT_TRUE(fsys::exists(main_dir() / "dovranel"));
  EXPECT_EQ(testutil::mode_of(main_dir()), 0700u);
  EXPECT_EQ(testutil::mode_of(config_path()), 0600u);

  Result<config::InitInfo> info = config::InitInfo::create(main_dir());
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->config.credentials.authentication_token, "tok");
  EXPECT_EQ(info->config.prop.source_of_truth,
            prot::SourceOfTruth::machine(info->config.unique_id));
  EXPECT_EQ(set_config_count(), 1u);
  const std::string profile = read_text(home() / ".bash_profile");
  EXPECT_EQ(count(profile, "daemon start --quiet"), 1u);
  EXPECT_EQ(count(profile, "export PATH="), 1u);

  std::optional<pid_t> pid = daemon_pid(main_dir());
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(alive(*pid));
  EXPECT_EQ(fsys::read_symlink("/proc/" + std::to_string(*pid) + "/exe"),
            fsys::absolute(main_dir() / "dovranel"));

  // A second `init` reads the configuration it wrote and asks nothing.
  Finished again = run_piped(main_dir() / "dovranel", {"init"}, "", {});
  EXPECT_TRUE(WIFEXITED(again.status) && WEXITSTATUS(again.status) == 0) << again.out;
  EXPECT_EQ(again.out.find("> "), std::string::npos) << again.out;
  EXPECT_EQ(set_config_count(), 1u);

  Finished stop = run_piped(main_dir() / "dovranel", {"daemon", "stop"}, "", {});
  EXPECT_TRUE(WIFEXITED(stop.status) && WEXITSTATUS(stop.status) == 0) << stop.out;
  // The stop is answered before the daemon has ended; wait (bounded) for it to go.
  EXPECT_TRUE(dovranel::testutil::wait_until([&] { return !alive(*pid); }, "the daemon to end",
                                             kPatience));
}

// ---- Questions in this process -------------------------------------------------------------

// An `InteractiveSetup` whose input is a pipe holding `answers`.
struct PipedQuestions {
  explicit PipedQuestions(const std::string& answers) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], answers.data(), answers.size()),
              static_cast<ssize_t>(answers.size()));
    ::close(fds[1]);
    read_end = fds[0];
    setup.input = InputReader(read_end);
  }
  ~PipedQuestions() { ::close(read_end); }
  int read_end = -1;
  InteractiveSetup setup;
};

TEST(SetupQuestionsTest, YesNoAnswers) {
  struct Case {
    std::string answers;
    bool default_yes;
    std::optional<bool> want;  // none: fails with "EOF"
    size_t asked;
  };
  const std::vector<Case> cases = {
      {"\n", true, true, 1},      {"\n", false, false, 1},   {"y\n", false, true, 1},
      {"Y\n", false, true, 1},    {"n\n", true, false, 1},   {"N\r\n", true, false, 1},
      {"yes\n y\nn\n", true, false, 3}, {"", true, std::nullopt, 1},
      {"maybe\n", true, std::nullopt, 2}, {"y", false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.answers));
    PipedQuestions q(c.answers);
    testing::internal::CaptureStdout();
    Result<bool> r = q.setup.yn("Go?", c.default_yes);
    std::string out = testing::internal::GetCapturedStdout();
    const std::string asked = c.default_yes ? "\nGo? [Y/n]\n> " : "\nGo? [y/N]\n> ";
    EXPECT_EQ(count(out, asked), c.asked) << out;
    EXPECT_EQ(count(out, "Please enter y or n.\n"), c.asked - 1) << out;
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_EQ(testutil::error_of(r), "EOF");
    }
  }
}

TEST(SetupQuestionsTest, QuestionForms) {
  PipedQuestions q("a\nb\n\n");
  testing::internal::CaptureStdout();
  Result<std::string> colon = q.setup.ask("Name:");
  Result<std::string> other = q.setup.ask("Name?");
  Result<std::string> secret = q.setup.prompt_secure("Key:");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\nName: \nName?\n> Key:\n> ");
  ASSERT_TRUE(colon.ok() && other.ok() && secret.ok());
  EXPECT_EQ(*colon, "a");
  EXPECT_EQ(*other, "b");
  EXPECT_EQ(*secret, "");
}

TEST(SetupQuestionsTest, EndToEndValueIsTheSameOnEveryMachine) {
  // Fixed forever: machines set up by different versions must derive the same key.
  EXPECT_EQ(derive_e2e_value("correct horse"),
            "9f4aa0f43e133e3d5a112e284619e02205a4af7111c06cfa64d34c20ae8ab476");
  EXPECT_NE(derive_e2e_value("correct horse"), derive_e2e_value("correct horse "));
}

}  // namespace
}  // namespace dovranel::setup
