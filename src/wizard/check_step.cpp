// Step "Проверка": the UTM answers, the vendor cloud can be reached, and the agent is activated
// there, which gives it its session.

#include "base/text.h"
#include "cloudapi/client.h"
#include "net/http_client.h"
#include "utm/client.h"
#include "utm/tcp_dial.h"
#include "wizard/format.h"
#include "wizard/steps.h"

namespace vorta::wizard {

namespace {

// The cloud may echo what it was sent; the activation code must not reach the console.
std::string withoutCode(std::string text, const std::string& code) {
  // An empty code would be found at every position, and the loop would insert asterisks without
  // end.
  if (code.empty()) return text;
  // The search resumes behind the three asterisks just written, so a code that itself consists of
  // asterisks is not found again in its own replacement.
  for (std::size_t at = text.find(code); at != std::string::npos; at = text.find(code, at + 3)) {
    text.replace(at, code.size(), "***");
  }
  return text;
}

}  // namespace

// Runs the checks from near to far, and the first failure ends the step: the cloud is not
// contacted while a required UTM is silent, and no activation code is asked for until the cloud
// can be reached.
Result<void> Wizard::check() {
  stepHeader("Проверка");
  if (noUTM_) {
    printCheck(out(), true, "УТМ пропущен (--no-utm)", "режим без EGAIS");
  } else {
    const std::string url = utm::TrimTrailingSlashes(cfg_.utm_url);
    const utm::Client client = utm::NewClient(url, opts_.utmHTTPTimeout);
    auto version = client.Reachable(ctx_);
    // Comes before the result is printed, so that a run that has ended is not reported as a UTM
    // failure.
    if (auto r = stillRunning(); !r) return r;
    printCheck(out(), version.has_value(), "УТМ доступен",
               url + "  (v" + (version ? *version : std::string()) + ")");
    if (!version) {
      out() << "\nУТМ перестал отвечать по адресу " << url << ".\n";
      return Error::New("УТМ недоступен");
    }
  }
  return checkCloud();
}

// Tests only that a TCP connection to the cloud host can be made; the first real request is the
// one in activate. A bad address and a failed connect both end up in reached, so they share one
// report.
Result<void> Wizard::checkCloud() {
  const std::string& activationURL = cfg_.advanced.activation_url;
  const std::string host = hostFromURL(activationURL);
  Result<void> reached;
  if (host.empty()) {
    reached = Error::New("invalid activation_url: " + quote(activationURL));
  } else {
    // Shows the text written so far before the connect, which may block for the whole
    // cloudTimeout.
    out().flush();
    auto [dctx, cancel] = WithTimeout(ctx_, opts_.cloudTimeout);
    // The port comes from the options; only the host is taken from the activation URL.
    reached = utm::DialTCP(dctx, host, opts_.cloudPort, opts_.cloudTimeout);
    cancel();
    if (auto r = stillRunning(); !r) return r;
  }
  printCheck(out(), reached.has_value(), "Подключение к облаку VORTA", host);
  if (!reached) {
    const std::string port = std::to_string(opts_.cloudPort);
    out() << "\n"
          << "Не удалось подключиться к " << host << ".\n"
          << "Проверьте интернет-соединение и настройки брандмауэра.\n"
          << "Агенту требуется исходящий HTTPS к " << host << ":" << port << ".\n"
          << "\n"
          << "Подробности: " << reached.error().Message() << "\n";
    return Error::New("облако недоступно");
  }
  if (auto r = activate(); !r) return r;
  out() << "\nВсё в порядке. Готовы продолжить.\n\n";
  return {};
}

// Asks for codes until one is accepted, the answer is empty, or the prompt or the run ends. The
// session in cfg_ is written only on acceptance, so refused codes leave the earlier one as it was.
Result<void> Wizard::activate() {
  // Re-running only the UTM part keeps the agent's session unless a new code is given.
  const bool canKeep = mode_ == Mode::UTMOnly && !cfg_.session.token.empty();
  if (canKeep) out() << "Оставьте код пустым, чтобы сохранить текущую сессию агента.\n";

  net::HttpClientOptions httpOpts;
  httpOpts.timeout = opts_.activationTimeout;
  // Built once, before the loop, and used for every attempt.
  const cloudapi::Client cloud(cfg_.advanced.activation_url, opts_.agentVersion,
                               std::make_shared<net::HttpClient>(httpOpts));
  for (;;) {
    auto code = con_.ask(ctx_, "Код активации агента (из личного кабинета VORTA): ");
    if (!code) return code.error();
    // An empty answer always ends the loop: it keeps the existing session where that is allowed
    // and fails the step otherwise.
    if (code->empty()) {
      if (!canKeep) return Error::New("активация не выполнена");
      printCheck(out(), true, "Сессия агента сохранена", cfg_.session.connection_id);
      return {};
    }
    auto resp = cloud.Activate(ctx_, *code);
    if (auto r = stillRunning(); !r) return r;
    // A valid reply without a token is treated as a refusal, since there would be no session to
    // store.
    if (resp && resp->Valid && !resp->Token.empty()) {
      config::Session& s = cfg_.session;
      s.token = resp->Token;
      s.connection_id = resp->ConnectionID;
      s.company_id = resp->CompanyID;
      s.fsrar_id = resp->FsrarID;
      s.expires_at = resp->ExpiresAt;
      // An empty pool in the reply keeps the configured one.
      if (!resp->TunnelPool.empty()) cfg_.advanced.tunnel_pool = resp->TunnelPool;
      printCheck(out(), true, "Активация агента", resp->ConnectionID);
      return {};
    }
    // Picks the most specific reason at hand: the request's own error, then the cloud's text, then
    // a fixed phrase depending on whether the code was valid.
    std::string why;
    if (!resp) {
      why = resp.error().Message();
    } else if (!resp->Error.empty()) {
      why = resp->Error;
    } else {
      why = resp->Valid ? "облако не выдало токен сессии" : "код не принят облаком";
    }
    // The reason may quote the request, so the code is masked before printing; then the loop asks
    // again.
    printCheck(out(), false, "Активация агента", withoutCode(why, *code));
  }
}

}  // namespace vorta::wizard
