// The CryptoPro driver against scripted tools: what it passes to them, what it makes of their
// answers, the temporary files, and the fallback to the computer's store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "base/atomic_file.h"
#include "chz/cryptopro.h"
#include "common/file_mode.h"
#include "common/std_regex.h"
#include "fakes.h"
#include "platform/cryptopro_tools.h"

namespace vorta::chz {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Args = std::vector<std::string>;
using fakes::TempDir;

// Creates an empty file, or empties an existing one. That is enough for a tool here, because the
// runner is replaced and nothing on disk is ever executed.
void touch(const fs::path& p) { std::ofstream(p) << ""; }
// A tool's file in a directory, under this system's name for it ("csptest.exe" on Windows).
void placeTool(const TempDir& dir, std::string_view tool) { touch(dir / platform::CryptoProToolFile(tool)); }

// The two tools as a user account (or the service account) sees them: what each store lists,
// which containers the token holds, and what signing answers.
class FakeTools {
 public:
  // Thumbprints are compared exactly as the driver passes them, so entries must be in upper case.
  // A test fills both sets; install() also adds to machineStore.
  std::set<std::string> userStore, machineStore;
  // The map's order fixes the order of enumeration and so of the installations. A container must
  // have an entry here before it is installed, since install() looks it up with at().
  std::map<std::string, std::string> containers;  // name -> thumbprint of its certificate
  bool serviceAccount = false;                     // the user store is not the signer's
  std::string signFailure;                         // stderr of a failing signature, if set
  std::set<std::string> failingInstalls;           // containers whose installation fails
  std::string enumFailure;                         // stderr of a failing enumeration, if set
  std::function<void(const Args&)> onSign;         // runs while the tool "signs"
  // Each call is recorded before the context is checked, so a call that ends as killed is listed
  // too.
  std::vector<Args> calls;                         // tool file name followed by the arguments

  // Picks the answer by tool name, leading switch and number of arguments. A call of another shape
  // ends as "Unknown argument" with exit code 1, so a change in the driver's command line shows up
  // as a failed call.
  Result<platform::ProcessOutput> run(const Ctx& ctx, const std::string& program, const Args& args) {
    {
      // The lock covers the recording only. The handlers below read and change the stores without
      // it.
      std::lock_guard lk(mu_);
      // The stem drops the directory and an ".exe" suffix, so the expected calls read the same on
      // every system.
      Args call{fs::path(program).stem().string()};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(call);
    }
    // A stopped tool is an Error, not an output with an exit code. The driver has to tell the two
    // apart, and the wrapped context error is what lets a test recognise the cancellation.
    if (ctx->Done()) return Error::Wrap("killed", ctx->Err());
    const std::string tool = fs::path(program).stem().string();
    // The arguments are "-list", "-store" and the store; any store other than mMy is answered from
    // the user's.
    if (tool == "certmgr" && args.size() == 3 && args[0] == "-list") return list(args[2] == "mMy" ? machineStore : userStore);
    if (tool == "certmgr" && args.size() == 5 && args[0] == "-inst") return install(args[4]);
    if (tool == "csptest" && args.size() == 4 && args[1] == "-enum_cont") return enumerate();
    // An attached signature has exactly 10 arguments from "-sfsign" to "-addsigtime"; "-detached"
    // makes 11. The positions used in sign() count from "-sfsign" as 0.
    if (tool == "csptest" && args.size() >= 10 && args[0] == "-sfsign") return sign(ctx, args);
    return exit(1, "", "Unknown argument");
  }

  // Leaves out listings, enumerations and installations, so a test can count the signing attempts
  // alone.
  std::vector<Args> signCalls() const {
    std::vector<Args> out;
    for (const auto& c : calls) {
      if (c[0] == "csptest" && c[1] == "-sfsign") out.push_back(c);
    }
    return out;
  }

 private:
  static platform::ProcessOutput exit(int code, std::string out, std::string err) {
    platform::ProcessOutput o;
    o.exitCode = code;
    o.stdoutBytes = std::move(out);
    o.stderrBytes = std::move(err);
    return o;
  }

  platform::ProcessOutput list(const std::set<std::string>& store) {
    // An empty store is a failure whose text goes to stdout. Stderr stays empty, which is why the
    // expected warnings end in "(stderr: )".
    if (store.empty()) return exit(1, "Empty certificate list\n[ErrorCode: 0x8010002c]\n", "");
    std::string text;
    int n = 0;
    for (const auto& t : store) {
      // One block for each certificate, numbered from 1 in the set's sorted order: "1-------",
      // then the subject, then the hash from which the driver takes the thumbprint.
      text += std::to_string(++n) + "-------\nSubject : CN=cert " + t + "\nSHA1 Hash : " + t + "\n";
    }
    return exit(0, text, "");
  }

  platform::ProcessOutput install(const std::string& container) {
    // Returns before the insertion, so a failed installation leaves the machine store as it was.
    if (failingInstalls.count(container) != 0) return exit(1, "", "Ошибка установки");
    machineStore.insert(containers.at(container));
    return exit(0, "", "");
  }

  platform::ProcessOutput enumerate() {
    if (!enumFailure.empty()) return exit(1, "", enumFailure);
    // The first line is not a container. The driver must pass over it, or it would try to install
    // a container of that name.
    std::string text = "AcquireContext: OK\n";
    for (const auto& [name, thumb] : containers) text += name + "\n";
    return exit(0, text, "");
  }

  Result<platform::ProcessOutput> sign(const Ctx& ctx, const Args& args) {
    // The hook runs before the context is checked again, so a hook that cancels the context turns
    // this very call into a killed one.
    if (onSign) onSign(args);
    if (ctx->Done()) return Error::Wrap("killed", ctx->Err());
    // A set failure wins over the store lookup, whatever the thumbprint is.
    if (!signFailure.empty()) return exit(1, "", signFailure);
    const bool machine = args[6] == "-MY";
    const auto& store = machine ? machineStore : userStore;
    // A service account still sees the user's certificates in list() but cannot sign with them.
    // The machine store is not affected by the flag.
    if (store.count(args[7]) == 0 || (!machine && serviceAccount)) {
      return exit(1, "", machine ? "Cannot find machine certificate" : "Cannot find user certificate");
    }
    auto data = ReadFile(args[3]);
    if (!data) return exit(1, "", "cannot read input");
    // The prefix shows which kind of signature was asked for, and the data behind it shows that
    // the input file was read. Binary mode keeps the bytes unchanged.
    std::ofstream(args[5], std::ios::binary) << (args.size() == 11 ? "DETACHED:" : "ATTACHED:") << *data;
    return exit(0, "Signed OK\n", "");
  }

  std::mutex mu_;
};

// Gives each test its own tool directory, temporary directory and scripted tools. Drivers made by
// csp() call back into the fixture through a captured pointer, so they must not outlive it.
class CryptoProTest : public ::testing::Test {
 protected:
  CryptoProTest() {
    placeTool(tools, "csptest");
    placeTool(tools, "certmgr");
  }

  // Builds a new driver on every call, so nothing a driver has learnt carries over. A test of
  // remembered state has to keep one object.
  CryptoProCSP csp(std::string dir) {
    CryptoProOptions opts;
    opts.runner = [this](const Ctx& ctx, const std::string& p, const Args& a) { return fake.run(ctx, p, a); };
    opts.tempDir = temp.str();
    // A directory that does not exist keeps a CryptoPro installation on the test machine from
    // being found.
    opts.defaultDirs = {"/nonexistent/csp"};
    return CryptoProCSP(std::move(dir), std::move(opts));
  }
  CryptoProCSP csp() { return csp(tools.str()); }

  TempDir tools;
  TempDir temp;
  FakeTools fake;
};

// Checks the exact command line for every store and both kinds of signature, together with the
// life of the input file.
TEST_F(CryptoProTest, ArgumentVectors) {
  fake.userStore = {"ABCDEF0123", "AB CD;$(TOUCH X)|*"};
  fake.machineStore = {"ABCDEF0123"};
  // Only "m" selects "-MY". An empty store and the unknown "x" both fall to the user's "-my".
  struct Case {
    bool detached;
    std::string store;
    std::string storeSwitch;
  } cases[] = {
      {false, "u", "-my"}, {true, "u", "-my"}, {false, "m", "-MY"}, {true, "m", "-MY"}, {false, "", "-my"}, {false, "x", "-my"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store + (c.detached ? " detached" : " attached"));
    fake.calls.clear();
    std::string seenIn;
    // The file must be checked from inside the call, because it is gone afterwards. The lambda
    // refers to this iteration's seenIn, so it has to be replaced before the next signature
    // outside the loop.
    fake.onSign = [&](const Args& a) {
      // The data is in place, readable by the owner only, while the tool runs.
      EXPECT_TRUE(testutil::HasMode(a[3], 0600));
      EXPECT_EQ(*ReadFile(a[3]), "the data");
      seenIn = a[3];
    };
    auto c2 = csp();
    auto sig = c.detached ? c2.SignDetached(Context::Background(), c.store, "abcdef0123", "the data")
                          : c2.SignPKCS7(Context::Background(), c.store, "abcdef0123", "the data");
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_EQ(*sig, std::string(c.detached ? "DETACHED:" : "ATTACHED:") + "the data");
    // A signature that succeeds at once costs a single tool run, with no listing before it.
    ASSERT_EQ(fake.calls.size(), 1u);
    const Args& a = fake.calls[0];
    // The file name is random, so the expected vector is built from the name seen by the hook. The
    // thumbprint was passed in lower case and must arrive in upper case.
    Args want = {"csptest", "-sfsign", "-sign", "-in", seenIn, "-out", seenIn + ".sig", c.storeSwitch, "ABCDEF0123",
                 "-add", "-addsigtime"};
    if (c.detached) want.push_back("-detached");
    EXPECT_EQ(a, want);
    EXPECT_THAT(fs::path(seenIn).filename().string(), testutil::MatchesStdRegex("vorta-cz-[0-9a-f]{16}\\.bin"));
    EXPECT_EQ(fs::path(seenIn).parent_path().string(), temp.str());
    // Covers both the input and the ".sig" file beside it.
    EXPECT_TRUE(temp.entries().empty()) << "temporary files left behind";
  }

  // A thumbprint that a shell would take apart is one argument, upper-cased like any other.
  fake.onSign = nullptr;
  fake.calls.clear();
  ASSERT_TRUE(csp().SignPKCS7(Context::Background(), "u", "ab cd;$(touch x)|*", "d"));
  // Index 8 is argument 7 of the tool, since the recorded call begins with the tool's name.
  EXPECT_EQ(fake.calls.at(0).at(8), "AB CD;$(TOUCH X)|*");
}

TEST_F(CryptoProTest, ToolLocation) {
  // A directory without csptest: signing names the tool and the directory.
  TempDir onlyCertmgr;
  placeTool(onlyCertmgr, "certmgr");
  auto sig = csp(onlyCertmgr.str()).SignPKCS7(Context::Background(), "u", "AA", "x");
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Message(), platform::CryptoProToolFile("csptest") + " не найден в " + onlyCertmgr.str());

  // No directory given: the first standard place with certmgr decides, even for csptest.
  TempDir onlyCsptest;
  placeTool(onlyCsptest, "csptest");
  CryptoProOptions opts;
  opts.runner = [this](const Ctx& ctx, const std::string& p, const Args& a) { return fake.run(ctx, p, a); };
  opts.tempDir = temp.str();
  // This directory has csptest but no certmgr, so it does not count as an installation and the
  // search ends without a result.
  opts.defaultDirs = {onlyCsptest.str(), "/nonexistent/csp"};
  CryptoProCSP none("", opts);
  sig = none.SignPKCS7(Context::Background(), "u", "AA", "x");
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Message(), "КриптоПро CSP не найден; укажите путь через --csp-dir");
  // Neither of the two failures above got as far as running a tool.
  EXPECT_TRUE(fake.calls.empty());

  // Now the second directory has certmgr and is chosen, although the first one already offers
  // csptest.
  opts.defaultDirs = {onlyCsptest.str(), tools.str()};
  fake.userStore = {"AA"};
  CryptoProCSP found("", opts);
  ASSERT_TRUE(found.SignPKCS7(Context::Background(), "u", "AA", "x"));
  EXPECT_EQ(fake.calls.back()[0], "csptest");

  // The tools are in place here, so the refusal comes from the empty thumbprint alone.
  auto empty = csp().SignPKCS7(Context::Background(), "u", "", "x");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "чз: thumbprint обязателен для подписи");
}

TEST_F(CryptoProTest, FailuresAreClassifiedAndLeaveNoFiles) {
  fake.userStore = {"AA"};
  // The text ends in a line break, which the expected message lacks: the driver trims it and puts
  // the class of the failure in front.
  fake.signFailure = "Error: Wrong PIN\nErrorCode: 0x8010006b\n";
  auto sig = csp().SignPKCS7(Context::Background(), "u", "AA", "x");
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Message(), "pin_required: Error: Wrong PIN\nErrorCode: 0x8010006b");
  EXPECT_EQ(fake.signCalls().size(), 1u) << "a PIN error is not retried";
  EXPECT_TRUE(temp.entries().empty());

  // A tool that exits 0 without writing the signature.
  CryptoProOptions opts;
  // Reports success but writes no ".sig" file, so the driver fails only when it reads the
  // signature. The trimmed stdout in the message is then the one hint of what the tool did.
  opts.runner = [](const Ctx&, const std::string&, const Args&) -> Result<platform::ProcessOutput> {
    platform::ProcessOutput o;
    o.exitCode = 0;
    o.stdoutBytes = "  done  \n";
    return o;
  };
  opts.tempDir = temp.str();
  sig = CryptoProCSP(tools.str(), opts).SignPKCS7(Context::Background(), "u", "AA", "x");
  ASSERT_FALSE(sig);
  EXPECT_THAT(sig.error().Message(), StartsWith("read signature: "));
  EXPECT_THAT(sig.error().Message(), HasSubstr("(csptest stdout: done)"));
  EXPECT_TRUE(temp.entries().empty());
}

TEST_F(CryptoProTest, CancellationRemovesTheFiles) {
  fake.userStore = {"AA"};
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The named capture copies cancel into the lambda, as a structured binding cannot be captured
  // directly before C++20.
  fake.onSign = [&, cancel = cancel](const Args& a) {
    EXPECT_TRUE(fs::exists(a[3]));
    // A half-written signature exists at the moment of the stop, so there are two files to remove.
    std::ofstream(a[5]) << "partial";
    cancel();  // the stop request arrives while the tool runs
  };
  auto sig = csp().SignPKCS7(ctx, "u", "AA", "x");
  ASSERT_FALSE(sig);
  // The driver's prefix and "killed" are wrapped around the context error, which must still be
  // found underneath.
  EXPECT_TRUE(Is(sig.error(), ErrCanceled)) << sig.error().Message();
  EXPECT_THAT(sig.error().Message(), StartsWith("sign_failed: killed: context canceled"));
  EXPECT_TRUE(temp.entries().empty()) << "temporary files left behind";
}

// The agent as a service: the certificate is listed for the user, but signing from that store
// finds nothing. The containers' certificates go to the computer's store, the signature is
// retried there, and from then on it is made there at once.
TEST_F(CryptoProTest, MachineStoreFallbackOnceThenSticky) {
  fake.serviceAccount = true;
  fake.userStore = {"AABB"};
  // Sorted by name, "other" comes first, so the wanted certificate is in the second container.
  fake.containers = {{"\\\\.\\HDIMAGE\\other", "CCDD"}, {"\\\\.\\HDIMAGE\\shop key", "AABB"}};
  // One driver serves both signatures, because the switch to the machine store is remembered in
  // the object.
  CryptoProCSP c = csp();

  testing::internal::CaptureStderr();
  auto sig = c.SignPKCS7(Context::Background(), "u", "aabb", "x");
  std::string notices = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(notices,
            "чз: сертификат AABB не найден в CurrentUser\\MY (служба под LocalSystem?) — регистрирую в "
            "LocalMachine\\MY и повторяю подпись\n"
            "чз: сертификат AABB зарегистрирован в LocalMachine\\MY\n");
  std::vector<std::string> steps;
  // Only signing calls have more than 7 entries, and entry 7 is then the store switch. An
  // installation has 6, so its container is left out here.
  for (const auto& call : fake.calls) steps.push_back(call[0] + " " + call[1] + (call.size() > 7 ? " " + call[7] : ""));
  // The first attempt fails with "-my". A listing and the enumeration follow, then one
  // installation for each of the two containers, another listing, and the second attempt with
  // "-MY".
  EXPECT_THAT(steps, ElementsAre("csptest -sfsign -my", "certmgr -list", "csptest -keyset", "certmgr -inst",
                                 "certmgr -inst", "certmgr -list", "csptest -sfsign -MY"));
  // Every container's certificate is installed, the container name as one argument.
  EXPECT_EQ(fake.calls[4], (Args{"certmgr", "-inst", "-store", "mMy", "-cont", "\\\\.\\HDIMAGE\\shop key"}));
  EXPECT_EQ(fake.machineStore, (std::set<std::string>{"AABB", "CCDD"}));

  fake.calls.clear();
  ASSERT_TRUE(c.SignDetached(Context::Background(), "u", "AABB", "y"));
  // The caller still asks for "u", yet the single call goes to the machine store: no failed
  // attempt comes first and nothing is installed again.
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0][7], "-MY");
}

TEST_F(CryptoProTest, ACallForTheMachineStoreIsNotRetried) {
  fake.userStore = {"AA"};
  auto sig = csp().SignPKCS7(Context::Background(), "m", "AA", "x");
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Message(), "cert_not_found: Cannot find machine certificate");
  // One call means that a certificate missing from the machine store starts neither an enumeration
  // nor an installation.
  EXPECT_EQ(fake.calls.size(), 1u);
}

TEST_F(CryptoProTest, FailedRegistration) {
  fake.serviceAccount = true;
  fake.userStore = {"AA"};
  // Every failure below keeps the first signing error and appends the reason why the registration
  // did not help.
  const std::string notFound = "cert_not_found: Cannot find user certificate; авторегистрация в LocalMachine\\MY не удалась: ";

  // The token is not plugged: no containers.
  testing::internal::CaptureStderr();
  auto sig = csp().SignPKCS7(Context::Background(), "u", "AA", "x");
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Message(), notFound + "ключевые контейнеры не найдены — подключён ли токен УКЭП?");

  // The enumeration itself fails.
  fake.enumFailure = "\x8e\xe8\xa8\xa1\xaa\xa0";  // "Ошибка" in CP866
  testing::internal::CaptureStderr();
  sig = csp().SignPKCS7(Context::Background(), "u", "AA", "x");
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(sig);
  // The stderr bytes appear as readable text, so the driver converts them before it builds the
  // message.
  EXPECT_EQ(sig.error().Message(),
            notFound + "перечисление контейнеров: csptest -enum_cont: exit status 1 (stderr: Ошибка)");
  // Without this the next case would stop at the enumeration again.
  fake.enumFailure.clear();

  // Containers, but none holds the certificate.
  fake.containers = {{"\\\\.\\HDIMAGE\\x", "BB"}};
  testing::internal::CaptureStderr();
  sig = csp().SignPKCS7(Context::Background(), "u", "AA", "x");
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Message(), notFound + "сертификат AA не найден ни в одном ключевом контейнере");

  // An installation fails: reported, and named in the error.
  fake.failingInstalls = {"\\\\.\\HDIMAGE\\x"};
  // The previous case left BB in the machine store; this one starts from an empty store again.
  fake.machineStore.clear();
  testing::internal::CaptureStderr();
  sig = csp().SignPKCS7(Context::Background(), "u", "AA", "x");
  std::string notices = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(sig);
  // The command is shown with the container quoted and each backslash doubled, while the notice
  // below also names the container in its plain form.
  const std::string install = "certmgr -inst -store mMy -cont \"\\\\\\\\.\\\\HDIMAGE\\\\x\": exit status 1 (Ошибка установки)";
  EXPECT_EQ(sig.error().Message(),
            notFound + "сертификат AA не появился в LocalMachine\\MY после установки контейнеров: " + install);
  EXPECT_THAT(notices, HasSubstr("чз: установка сертификата из \\\\.\\HDIMAGE\\x в LocalMachine\\MY не удалась: " +
                                 install + "\n"));
}

TEST_F(CryptoProTest, ListingSkipsAStoreItCannotRead) {
  fake.machineStore = {"0A0B", "0C0D"};
  CryptoProCSP c = csp();
  testing::internal::CaptureStderr();
  // The user store is empty, so its listing fails. That becomes a warning, and the two
  // certificates of the machine store are still returned.
  auto certs = c.ListCerts(Context::Background());
  std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].Thumbprint, "0A0B");
  EXPECT_EQ((*certs)[0].Store, "m");
  EXPECT_EQ(warnings, "предупреждение: чтение uMy не удалось: certmgr -list -store uMy: exit status 1 (stderr: )\n");

  fake.userStore = {"0A0B"};
  certs = c.ListCerts(Context::Background());
  ASSERT_EQ(certs->size(), 3u);  // listed in both stores: twice
  // The user store's entries come before the machine's.
  EXPECT_EQ((*certs)[0].Store, "u");

  fake.userStore.clear();
  auto raw = c.ListCertsRaw(Context::Background());
  ASSERT_TRUE(raw);
  // The raw listing puts the failure into the text under the store's heading instead of printing a
  // warning, and goes on with the next store.
  EXPECT_EQ(*raw,
            "=== store uMy ===\nERROR: certmgr -list -store uMy: exit status 1 (stderr: )\n"
            "=== store mMy ===\n1-------\nSubject : CN=cert 0A0B\nSHA1 Hash : 0A0B\n"
            "2-------\nSubject : CN=cert 0C0D\nSHA1 Hash : 0C0D\n\n");

  // Without the tools nothing can be read, and nothing fails.
  TempDir empty;
  testing::internal::CaptureStderr();
  certs = csp(empty.str()).ListCerts(Context::Background());
  warnings = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(certs);
  EXPECT_TRUE(certs->empty());
  const std::string missing = platform::CryptoProToolFile("certmgr") + " не найден в " + empty.str();
  // Each store gives its own warning, and the result is an empty list rather than an error.
  EXPECT_EQ(warnings, "предупреждение: чтение uMy не удалось: " + missing + "\nпредупреждение: чтение mMy не удалось: " +
                          missing + "\n");
}

}  // namespace
}  // namespace vorta::chz
