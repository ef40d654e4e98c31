// Pairing against the relay stand-in on 127.0.0.1: machines of one account, each with its own
// main directory, pair in this process. Time (the machines' keep-alives and the relay's idle
// limit) runs on the test's virtual clock; the questions are answered by a script.
#include "daemon/pairing.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

#include "relay.h"
#include "testutil.h"

namespace dovranel {
namespace {

using namespace std::chrono_literals;
using async_util::JoinHandle;
using prot::PairInfo;

constexpr std::string_view kUser = "u1";

// Answers the pairing questions of one machine as the test decides, recording each question. A
// question waits until the test answers it; once closed, open and later questions fail "EOF".
class Answers {
 public:
  Result<bool> ask(std::string_view question) {
    std::unique_lock g(mu_);
    questions_.emplace_back(question);
    cv_.notify_all();
    cv_.wait(g, [&] { return !answers_.empty() || closed_; });
    if (answers_.empty()) return Error("EOF");
    Result<bool> a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }
  void answer(Result<bool> a) {
    std::lock_guard g(mu_);
    answers_.push_back(std::move(a));
    cv_.notify_all();
  }
  void close() {
    std::lock_guard g(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits until `n` questions were asked (bounded); the questions so far.
  std::vector<std::string> wait_questions(size_t n) {
    std::unique_lock g(mu_);
    cv_.wait_for(g, 30s, [&] { return questions_.size() >= n; });
    return questions_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<bool>> answers_;
  std::vector<std::string> questions_;
  bool closed_ = false;
};

// One machine of the account: its main directory, configuration and pairing settings.
struct Machine {
  testutil::TempDir main;
  std::string host;
  PairInfo offer;
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  pairing::PairSettings settings;
  std::optional<JoinHandle<Result<PairInfo>>> run;
};

PairInfo offer_of(prot::SourceOfTruth sot, std::string folder, std::vector<std::string> exclude) {
  return PairInfo{std::move(sot), std::move(folder), std::move(exclude)};
}

class PairingTest : public testutil::AsyncTest {
 protected:
  void TearDown() override {
    for (auto& m : machines_) m->answers->close();
    for (auto& m : machines_) {
      if (!m->run) continue;
      m->run->abort();
      (void)wait(m->run->join());
    }
  }

  void start_relay(testbed::RelayOptions o = {}) {
    o.clock = &clock_;
    auto r = testbed::RelayStandIn::start(rt_.executor(), std::move(o));
    ASSERT_TRUE(r.ok()) << r.error().text();
    relay_ = std::move(*r);
  }

  // A machine whose `Config.toml` names the relay stand-in; `edit` changes the configuration.
  Machine& machine(std::string host, PairInfo offer,
                   const std::function<void(config::UserConfig&)>& edit = {}) {
    auto m = std::make_unique<Machine>();
    m->host = std::move(host);
    m->offer = std::move(offer);
    config::UserConfig u;
    u.unique_id = Uuid::new_v4();
    u.credentials.user_id = std::string(kUser);
    u.credentials.authentication_token = "tok";
    u.prop.source_of_truth = m->offer.source_of_truth;
    u.prop.host = "127.0.0.1";
    u.prop.port = relay_->port();
    u.prop.log_level = "info";
    if (edit) edit(u);
    Result<std::string> text = u.to_toml();
    EXPECT_TRUE(text.ok());
    std::ofstream(m->main.path() / "Config.toml") << *text;
    const std::filesystem::path dir = m->main.path();
    m->settings.read_config = [dir] { return config::InitInfo::create(dir); };
    std::shared_ptr<Answers> answers = m->answers;
    m->settings.ask = [answers](std::string_view q, bool) { return answers->ask(q); };
    m->settings.hostname = [h = m->host]() -> Result<std::string> { return h; };
    m->settings.clock = &clock_;
    machines_.push_back(std::move(m));
    return *machines_.back();
  }

  // Starts `m`'s pairing; with `registered`, returns once the relay has `registered` machines of
  // the account waiting.
  void start(Machine& m, std::optional<size_t> registered = std::nullopt) {
    auto body = [&m]() -> async_util::awaitable<Result<PairInfo>> {
      co_return co_await pairing::pair(m.offer, m.settings);
    };
    m.run.emplace(async_util::spawn(rt_.executor(), std::move(body)));
    if (registered) {
      ASSERT_TRUE(relay_->wait_pairing(std::string(kUser), *registered));
    }
  }

  Result<PairInfo> outcome(Machine& m) {
    Result<Result<PairInfo>> r = wait(m.run->join());
    m.run.reset();
    if (!r.ok()) return std::move(r).error();
    return std::move(*r);
  }

  // The frames the relay read after the first frame of the machine with host name `host`.
  std::vector<prot::PairingMessage> frames_of(const std::string& host) const {
    std::optional<prot::SocketAddr> peer;
    std::vector<prot::PairingMessage> out;
    for (const testbed::Frame& f : relay_->frames()) {
      if (const auto* r = std::get_if<prot::ConnectionRequest>(&f.message)) {
        const auto* p = std::get_if<prot::RequestPairing>(r);
        if (p != nullptr && p->hostname == host) peer = f.peer;
      } else if (peer && f.peer == *peer) {
        out.push_back(std::get<prot::PairingMessage>(f.message));
      }
    }
    return out;
  }
  size_t keepalives_of(const std::string& host) const {
    size_t n = 0;
    for (const auto& m : frames_of(host)) n += std::holds_alternative<prot::KeepAlive>(m);
    return n;
  }
  // Moves the virtual clock on a second at a time until the relay has read `n` keep-alives of
  // `host`. `waiting` machines are in their wait: each has one timed wait of its own and one of
  // the relay's, so all have sent what they had to and started their next wait once that many
  // sleeps wait.
  void step_until_keepalives(const std::string& host, size_t n, size_t waiting) {
    for (int step = 0; step < 60; ++step) {
      wait(clock_.wait_sleepers(2 * waiting));
      if (keepalives_of(host) >= n) break;
      const size_t before = relay_->frames().size();
      clock_.advance(1s);
      // Each waiting machine sends one; a machine that was between two waits sends its own at
      // the next step.
      relay_->wait_frames(before + waiting, 2s);
    }
    ASSERT_GE(keepalives_of(host), n);
  }

  std::unique_ptr<testbed::RelayStandIn> relay_;
  std::vector<std::unique_ptr<Machine>> machines_;
};

const prot::SourceOfTruth kServer = prot::SourceOfTruth::server();

TEST_F(PairingTest, BothAcceptAndAgreeOnTheWaitingMachinesOffer) {
  start_relay();
  // The waiting machine insists on direct connections; pairing goes through the relay anyway.
  Machine& a = machine("host\x1b[31mA\x07", offer_of(kServer, "code", {"build"}),
                       [](config::UserConfig& u) { u.prop.require_direct_connection = true; });
  Machine& b = machine("hostB", offer_of(kServer, "other", {"tmp"}));
  start(a, 1);
  testing::internal::CaptureStdout();
  start(b);
  EXPECT_EQ(b.answers->wait_questions(1),
            std::vector<std::string>{"Pair with host[31mA?"});
  b.answers->answer(true);
  Result<PairInfo> got_b = outcome(b);
  Result<PairInfo> got_a = outcome(a);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got_b.ok()) << got_b.error().text();
  ASSERT_TRUE(got_a.ok()) << got_a.error().text();
  EXPECT_EQ(*got_b, a.offer);
  EXPECT_EQ(*got_a, a.offer);
  EXPECT_NE(out.find("Paired with hostB\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;

  const std::vector<prot::PairingMessage> want_b = {prot::AcceptCandidate{a.host}};
  EXPECT_EQ(frames_of("hostB"), want_b);
  std::vector<prot::ConnectionRequest> requests = relay_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& sent = std::get<prot::RequestPairing>(requests[0]);
  EXPECT_EQ(sent.user_id, kUser);
  EXPECT_EQ(sent.auth_token, "tok");
  EXPECT_EQ(sent.pair_info_json,
            R"({"source_of_truth":"server","folder":"code","exclude":["build"]})");
}

TEST_F(PairingTest, ADeclinedCandidateAndTheMachineThatDeclinedGoOnWaiting) {
  start_relay();
  const prot::SourceOfTruth sot = prot::SourceOfTruth::machine(Uuid::new_v4());
  Machine& a = machine("A", offer_of(sot, "fa", {}));
  Machine& b = machine("B", offer_of(sot, "fb", {}));
  Machine& c = machine("C", offer_of(sot, "fc", {}));
  Machine& d = machine("D", offer_of(sot, "fd", {}));
  start(a, 1);
  start(b, 2);
  ASSERT_EQ(b.answers->wait_questions(1).size(), 1u);
  b.answers->answer(false);
  // Both still wait: each goes on sending keep-alives, and neither has ended.
  step_until_keepalives("B", 2, 2);
  step_until_keepalives("A", 2, 2);
  EXPECT_FALSE(a.run->is_finished());
  EXPECT_FALSE(b.run->is_finished());

  // A later machine is offered both, in order, and takes the declined one.
  start(c);
  EXPECT_EQ(c.answers->wait_questions(1), std::vector<std::string>{"Pair with A?"});
  c.answers->answer(true);
  Result<PairInfo> got_c = outcome(c);
  Result<PairInfo> got_a = outcome(a);
  ASSERT_TRUE(got_c.ok()) << got_c.error().text();
  ASSERT_TRUE(got_a.ok()) << got_a.error().text();
  EXPECT_EQ(*got_c, a.offer);
  EXPECT_EQ(*got_a, a.offer);

  // The one that declined still pairs with the next machine.
  ASSERT_TRUE(relay_->wait_pairing(std::string(kUser), 1));
  start(d);
  EXPECT_EQ(d.answers->wait_questions(1), std::vector<std::string>{"Pair with B?"});
  d.answers->answer(true);
  Result<PairInfo> got_d = outcome(d);
  Result<PairInfo> got_b = outcome(b);
  ASSERT_TRUE(got_b.ok()) << got_b.error().text();
  EXPECT_EQ(*got_b, b.offer);
  EXPECT_EQ(*got_d, b.offer);
  EXPECT_EQ(b.answers->wait_questions(1).size(), 1u);
}

TEST_F(PairingTest, AnAnswerSlowerThanTheRelaysIdleLimitStillPairs) {
  testbed::RelayOptions o;
  o.pairing_idle_limit = 3s;
  start_relay(std::move(o));
  Machine& a = machine("A", offer_of(kServer, "code", {}));
  Machine& b = machine("B", offer_of(kServer, "code", {}));
  start(a, 1);
  start(b, 2);
  ASSERT_EQ(b.answers->wait_questions(1).size(), 1u);
  // The question stays open for five keep-alives, well past the relay's limit of 3 s.
  step_until_keepalives("B", 5, 2);
  b.answers->answer(true);
  Result<PairInfo> got_b = outcome(b);
  Result<PairInfo> got_a = outcome(a);
  ASSERT_TRUE(got_b.ok()) << got_b.error().text();
  ASSERT_TRUE(got_a.ok()) << got_a.error().text();
  EXPECT_EQ(*got_a, a.offer);
  const std::vector<prot::PairingMessage> frames = frames_of("B");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), prot::PairingMessage(prot::AcceptCandidate{"A"}));
}

TEST_F(PairingTest, ACandidateWithAnotherSourceOfTruthIsRefused) {
  const Uuid x = Uuid::new_v4();
  const Uuid y = Uuid::new_v4();
  struct Case {
    prot::SourceOfTruth waiting, joining;
  };
  const std::vector<Case> cases = {
      {prot::SourceOfTruth::machine(x), kServer},
      {kServer, prot::SourceOfTruth::machine(y)},
      {prot::SourceOfTruth::machine(x), prot::SourceOfTruth::machine(y)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waiting.to_string() + " / " + c.joining.to_string());
    start_relay();
    Machine& a = machine("A", offer_of(c.waiting, "code", {}));
    Machine& b = machine("B\x1b", offer_of(c.joining, "code", {}));
    start(a, 1);
    b.answers->close();  // a question would end B's pairing with "EOF"
    start(b);
    Result<PairInfo> got_b = outcome(b);
    ASSERT_FALSE(got_b.ok());
    EXPECT_EQ(got_b.error().text(), "cannot pair with A: its source of truth is " +
                                        c.waiting.to_string() + ", this machine's is " +
                                        c.joining.to_string());
    EXPECT_TRUE(b.answers->wait_questions(0).empty());
    EXPECT_TRUE(frames_of("B\x1b").empty());
    EXPECT_FALSE(a.run->is_finished());
    TearDown();
    machines_.clear();
    relay_.reset();
  }
}

TEST_F(PairingTest, ALoneMachineSendsAKeepAliveEachSecond) {
  start_relay();
  Machine& a = machine("A", offer_of(kServer, "code", {}));
  start(a, 1);
  step_until_keepalives("A", 3, 1);
  const std::vector<prot::PairingMessage> three(3, prot::KeepAlive{});
  EXPECT_EQ(frames_of("A"), three);
}

TEST_F(PairingTest, WhatTheRelayMaySendEndsPairingAsExpected) {
  const std::string no_folder = R"({"source_of_truth":"server","exclude":[]})";
  const std::string valid = R"({"source_of_truth":"server","folder":"f","exclude":[]})";
  struct Case {
    std::string name;
    std::vector<prot::PairingMessage> script;
    bool close = false;
    bool refuse = false;
    std::optional<Result<bool>> answer;
    std::string want_prefix;
    size_t questions = 0;
  };
  const std::vector<Case> cases = {
      {"keep-alive", {prot::KeepAlive{}}, false, false, {}, "unexpected pairing message"},
      {"accept", {prot::AcceptCandidate{"x"}}, false, false, {}, "unexpected pairing message"},
      {"no folder", {prot::InformCandidate{"h", no_folder}}, false, false, {},
       "parsing pair info: missing field `folder`"},
      {"not json", {prot::InformCandidate{"h", "{"}}, false, false, {}, "parsing pair info: "},
      {"closed while waiting", {prot::InformWaiting{}}, true, false, {}, "connection closed"},
      {"closed at once", {}, true, false, {}, "connection closed"},
      {"refused", {}, false, true, {}, "connecting: "},
      {"question fails", {prot::InformCandidate{"h", valid}}, false, false, Error("EOF"), "EOF", 1},
      {"declined, then closed", {prot::InformCandidate{"h", valid}}, true, false, false,
       "connection closed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testbed::RelayOptions o;
    o.pairing_script = c.script;
    o.pairing_script_close = c.close;
    o.refuse = c.refuse;
    start_relay(std::move(o));
    Machine& a = machine("A", offer_of(kServer, "code", {}));
    if (c.answer) a.answers->answer(*c.answer);
    start(a);
    Result<PairInfo> got = outcome(a);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().text().starts_with(c.want_prefix)) << got.error().text();
    EXPECT_EQ(a.answers->wait_questions(c.questions).size(), c.questions);
    TearDown();
    machines_.clear();
    relay_.reset();
  }
}

}  // namespace
}  // namespace dovranel
