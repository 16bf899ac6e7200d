// `start chz`: choose the organisation's certificate, prove that it signs, sign in to the True
// API once, and only then write the marking settings into the configuration file.

#include <iostream>

#include "base/flags.h"
#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
#include "chz/auth.h"
#include "chz/cryptopro.h"
#include "cmd/chz_certs.h"
#include "cmd/chz_console.h"
#include "cmd/commands.h"
#include "config/config.h"
#include "net/http_client.h"
#include "platform/cryptopro_tools.h"

namespace vorta::cmd {

namespace {

// Both limits are set on contexts derived from the command's own.
constexpr auto kTestSignTimeout = std::chrono::seconds(30);
constexpr auto kSignInTimeout = std::chrono::seconds(45);
constexpr std::string_view kTrueAPIPath = "/api/v3/true-api";

std::string hostOf(const std::string& url) {
  std::size_t at = url.find("://");
  return at == std::string::npos ? url : url.substr(at + 3);
}

// The tools are named as this system names them, and so is the place searched first.
std::string cspDirHelp() {
  return "путь к каталогу КриптоПро CSP (где лежат " + platform::CryptoProToolFile("certmgr") + " и " +
         platform::CryptoProToolFile("csptest") + "); по умолчанию ищется автоматически в " +
         platform::CryptoProToolDirs().front() + " и аналогичных";
}

// An empty string means that the flag was not given; later steps then use the file's value, choose
// automatically or leave the setting alone.
struct StartOptions {
  std::string configPath, inn, thumbprint, cspDir, mode, localAPIAddr, lmchzEndpoint;
  bool sandbox = false;
  bool debug = false;
};

// The settings of a successful start, written into the block and beside it.
void applyStart(config::Config& cfg, const StartOptions& o, const chz::Cert& cert, const std::string& inn,
                const std::string& cspDir, const std::string& base, const chz::AuthResult& auth) {
  // Only the loaded copy changes here; the caller saves it afterwards. Settings not assigned here
  // keep their loaded values.
  auto& c = cfg.chestnyznak;
  c.enabled = true;
  c.inn = inn;
  c.cert_thumbprint = cert.Thumbprint;
  c.cert_store = cert.Store;
  // Empty means automatic search, and the caller passes that only when the file names no directory
  // either.
  if (!cspDir.empty()) c.cryptopro_dir = cspDir;
  c.base_url = base;
  c.bearer = auth.Token;
  c.bearer_expires_at = FormatRFC3339(auth.Expiry);
  c.last_refresh_at = FormatRFC3339(std::chrono::system_clock::now());
  c.last_error.clear();
  // " Relay " is stored as "relay"; text other than the two modes leaves the loaded mode as it
  // was.
  const std::string mode = ToLower(TrimSpace(o.mode));
  if (mode == "full" || mode == "relay") c.mode = mode;
  if (!o.localAPIAddr.empty()) cfg.local_api.addr = o.localAPIAddr;
  // Giving an address also switches the offline module on; leaving the flag out does not switch it
  // off.
  if (!o.lmchzEndpoint.empty()) {
    cfg.lmchz.endpoint = o.lmchzEndpoint;
    cfg.lmchz.enabled = true;
  }
}

}  // namespace

// Returns 0 after the settings are saved, 2 when the configuration cannot be loaded, 1 when a
// later step fails, or the code that flag parsing asks for. The steps up to the save leave the
// configuration file untouched, so a failed sign-in keeps the previous settings.
int CmdStartChz(const Ctx& ctx, const Args& args) {
  StartOptions o;
  FlagSet flags("start chz");
  flags.String("config", &o.configPath, config::DefaultPath(), "путь к vorta-egais.yaml");
  flags.String("inn", &o.inn, "",
               "ИНН организации (10 или 12 цифр); по умолчанию извлекается из единственного подходящего сертификата");
  flags.String("thumbprint", &o.thumbprint, "", "SHA1 thumbprint сертификата (40 hex); по умолчанию выбирается автоматически");
  flags.String("csp-dir", &o.cspDir, "", cspDirHelp());
  flags.Bool("sandbox", &o.sandbox, false,
             "использовать тестовый контур оператора (" + hostOf(config::ChzSandboxBase()) + ") вместо продуктивного");
  flags.Bool("debug", &o.debug, false, "вывести сырые данные certmgr и подробный лог шагов");
  flags.String("mode", &o.mode, "", "режим ЧЗ-маркировки: full (владелец сертификата) | relay (спутник без крипто)");
  flags.String("local-api-addr", &o.localAPIAddr, "",
               "адрес LAN-API для кассового плагина (напр. 127.0.0.1:8765); включает ЧЗ-маркировку");
  flags.String("lmchz-endpoint", &o.lmchzEndpoint, "",
               "адрес локального модуля «Честный Знак» (напр. 127.0.0.1:5995); включает офлайн-уровень");
  // A code from Parse ends the command with that code; no code means go on.
  if (auto code = flags.Parse(args)) return *code;

  auto loaded = config::Load(o.configPath);
  if (!loaded) return chzConfigMissing(o.configPath, true);
  config::Config cfg = std::move(*loaded);
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;

  // The tool directory and where it came from.
  std::string cspDir = TrimSpace(o.cspDir);
  std::string source = "из --csp-dir";
  // The flag wins over the file, and the file over automatic search. A flag of spaces has been
  // trimmed to nothing, so the file's directory is used.
  if (cspDir.empty() && !cfg.chestnyznak.cryptopro_dir.empty()) {
    cspDir = cfg.chestnyznak.cryptopro_dir;
    source = "из vorta-egais.yaml";
  }
  if (cspDir.empty()) {
    out << "→ КриптоПро CSP: (автоопределение)\n";
  } else {
    out << "→ КриптоПро CSP: " << cspDir << " (" << source << ")\n";
  }
  auto csp = std::make_shared<chz::CryptoProCSP>(cspDir);

  out << "→ Получение списка сертификатов через certmgr…\n";
  if (o.debug) {
    // The dump is made only if the signer also offers raw listing. An error is printed inside the
    // dump and does not stop the command.
    if (auto* raw = dynamic_cast<chz::RawLister*>(csp.get())) {
      auto text = raw->ListCertsRaw(ctx);
      out << "─── СЫРОЙ ВЫВОД certmgr -list -store uMy ───\n" << (text ? *text : text.error().Message());
      out << "─── КОНЕЦ СЫРОГО ВЫВОДА ───\n";
    }
  }
  // Flushed before the tool is run, so that the progress lines are visible while it works.
  out.flush();
  auto listed = csp->ListCerts(ctx);
  // A failed listing becomes an empty one, so both cases end with the same message and code 1.
  std::vector<chz::Cert> certs = listed ? std::move(*listed) : std::vector<chz::Cert>{};
  if (certs.empty()) {
    err << "В хранилище 'Текущий пользователь\\Личное' не найдено сертификатов.\n"
        << "Подсказка: вставьте носитель и убедитесь, что КриптоПро CSP установлен.\n";
    return 1;
  }
  out << "✓ Найдено сертификатов: " << certs.size() << "\n";
  printCertList(out, certs);

  // pickCert ignores letter case itself; the upper case here shows in its "not found" message.
  const std::string wantThumb = ToUpperASCII(o.thumbprint);
  std::string wantINN = TrimSpace(o.inn);
  // The stored INN narrows the choice as the flag would: with two certificates of different INNs,
  // the one matching the file is picked without a prompt for --thumbprint.
  if (wantINN.empty()) wantINN = cfg.chestnyznak.inn;
  auto picked = pickCert(certs, wantThumb, wantINN);
  if (!picked) {
    err << picked.error().Message() << "\n";
    return 1;
  }
  // Refers into picked, which must therefore stay alive and unmoved until the end of the function.
  const chz::Cert& cert = *picked;
  // The certificate supplies the INN only when neither the flag nor the file did. This is the
  // value saved and printed at the end.
  if (wantINN.empty()) wantINN = cert.INN;

  out << "\n→ Выбран сертификат:\n";
  printLabel(out, "    Subject:    ", cert.Subject);
  printLabel(out, "    Thumbprint: ", cert.Thumbprint);
  printLabel(out, "    ИНН:        ", cert.INN);
  if (!cert.NotAfter.empty()) printLabel(out, "    Действителен до:", cert.NotAfter);

  out << "\n→ Тестовое подписание (32 случайных байта)…\n" << std::flush;
  // Fresh random data is enough here: the signature only has to succeed, and its content is not
  // used.
  auto probe = RandomBytes(32);
  if (!probe) {
    printLabel(err, "Не удалось сгенерировать тестовый запрос:", probe.error().Message());
    return 1;
  }
  {
    // The limit covers this one signature. cancel runs before the result is examined, so the
    // context is released on both the success and the failure path.
    auto [signCtx, cancel] = WithTimeout(ctx, kTestSignTimeout);
    auto sig = csp->SignPKCS7(signCtx, cert.Store, cert.Thumbprint, *probe);
    cancel();
    if (!sig) {
      printLabel(err, "Тестовое подписание не удалось:", sig.error().Message());
      // The hint depends on the text "pin_required" in the signer's message; changing that text
      // there would silence it here.
      if (sig.error().Message().find("pin_required") != std::string::npos) {
        err << "Подсказка: настройте сохранение PIN-кода в КриптоПро CSP\n"
            << "  («Свойства контейнера» → «Запомнить пароль»). Это та же\n"
            << "  настройка, которую использует УТМ для автономной работы.\n";
      }
      return 1;
    }
  }

  // The same string is used for the sign-in and saved as base_url, so the stored token and the
  // address it was issued at stay together. --sandbox changes the base but not the path.
  const std::string base = (o.sandbox ? config::ChzSandboxBase() : config::ChzProdBase()) + std::string(kTrueAPIPath);
  out << "✓ Тестовое подписание OK\n\n";
  printLabel(out, "→ Авторизация в True API:", base);
  out.flush();
  net::HttpClient httpc(net::HttpClientOptions{.timeout = std::chrono::seconds(30)});
  // This context bounds the whole sign-in, in addition to the client's own 30-second limit: two
  // exchanges of 25 seconds each would not both fit into the 45.
  auto [authCtx, cancelAuth] = WithTimeout(ctx, kSignInTimeout);
  auto auth = chz::AuthFlow(authCtx, &httpc, *csp, base, cert.Store, cert.Thumbprint,
                            [&out](const std::string& line) { out << "   " << line << "\n" << std::flush; });
  cancelAuth();
  if (!auth) {
    printLabel(err, "Авторизация в True API не удалась:", auth.error().Message());
    return 1;
  }
  const std::string expiry = FormatRFC3339(auth->Expiry);
  printLabel(out, "✓ Bearer получен, действителен до", expiry);

  // cfg is the whole loaded configuration, so the save writes the unrelated settings back along
  // with the new ones.
  applyStart(cfg, o, cert, wantINN, cspDir, base, *auth);
  // The token exists only in memory until this succeeds; on failure the command ends with 1 and
  // does not report activation.
  if (auto saved = config::Save(o.configPath, cfg); !saved) {
    printLabel(err, "Не удалось сохранить конфигурацию:", saved.error().Message());
    return 1;
  }

  out << "✓ Служба «Честный знак» активирована.\n";
  printLabel(out, "  ИНН:                ", wantINN);
  printLabel(out, "  Сертификат:         ", cert.Subject);
  printLabel(out, "  Thumbprint:         ", cert.Thumbprint);
  if (!cert.NotAfter.empty()) printLabel(out, "  Сертификат до:      ", cert.NotAfter);
  printLabel(out, "  Контур:             ", base);
  printLabel(out, "  Bearer действителен:", expiry);
  out << "\nЕсли агент запущен, изменения подхватятся в течение 60 секунд.\n";
  return 0;
}

}  // namespace vorta::cmd
