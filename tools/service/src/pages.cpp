// The service's browser pages: the account page, the device sign-in confirmation page and the
// sign-in pages. No identity provider runs beside this service, so the Google and Apple pages
// sign in with a code sent by e-mail, like the e-mail page. A signed-in browser holds a session
// token in an HttpOnly, SameSite=Lax cookie, which keeps other sites from posting its forms.
#include "tools/service/src/api.hpp"

#include "tools/service/src/crypto.hpp"

#include <fmt/format.h>

namespace kivo::service {

namespace {

constexpr std::string_view session_cookie = "kivo_session";

// Quotes are escaped too, because the results also go into double-quoted attribute values. Each
// character of the input is looked at once, so the "&" of an entity just written isn't escaped
// again.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The title is escaped here but the content goes in as it is, so callers must escape every outside
// value they put into it. no-store keeps account details out of caches, and the ban on framing
// keeps another site from laying its own page over the Confirm button.
Response html(unsigned status, std::string_view title, std::string_view content) {
  Response r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>{0} · Kivo Transfer</title>"
      "<meta name=\"viewport\" content=\"width=device-width\"></head>\n"
      "<body style=\"font-family:sans-serif;max-width:34em;margin:3em auto\">\n<h1>{0}</h1>\n{1}\n</body></html>\n",
      html_escape(title), content);
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  return r;
}

Response redirect(std::string_view location) {
  Response r;
  // 303 makes the browser follow with a GET, even after a form was posted, so reloading the target
  // doesn't post the form again.
  r.status = 303;
  r.content_type = "text/plain";
  r.headers.emplace_back("Location", std::string(location));
  return r;
}

// Only a path on this site may follow a sign-in: never another host ("//evil", "\\evil").
std::string safe_next(std::string_view next) {
  if (next.empty() || next[0] != '/' || next.starts_with("//") || next.starts_with("/\\")) return "/account";
  // Browsers drop tabs and line breaks from a URL, so "/", a tab and "/evil" would turn into
  // "//evil" after the check above. A line break would also end the Location header early.
  for (unsigned char c : next)
    if (c < 0x20 || c == 0x7f || c == '\\') return "/account";
  return std::string(next);
}

// Returns the first cookie of that name, or an empty string, so a missing cookie and an empty one
// look the same to the caller. In "a=1; kivo_session=xyz" the second item loses its leading space,
// then matches and gives "xyz". The "=" must follow the name directly, or "kivo_session2=..."
// would match too.
std::string cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view item = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=')
      return std::string(item.substr(name.size() + 1));
  }
  return {};
}

std::string provider_name(std::string_view provider) {
  if (provider == "google") return "Google";
  if (provider == "apple") return "Apple";
  return "email";
}

// 1536 is divided once and gives "1.50 KiB". Sizes below 1024 have returned already, so the loop
// runs at least once and i never stays at -1. The bound on i stops at the last unit: the largest
// 64-bit value comes out as "16.00 EiB".
std::string bytes_text(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n);
  int i = -1;
  while (v >= 1024 && i < 5) {
    v /= 1024;
    ++i;
  }
  return fmt::format("{:.2f} {}", v, units[i]);
}

}  // namespace

// Tries path and method together, one page after another; the first match answers. A known path
// with the wrong method, such as GET /signout, falls through to the 404 at the end. Form fields
// are read from the body of a POST only, so actions can't be triggered by values in a link.
Response Service::page(const Request& request, const std::string& path, const std::string& query) {
  const auto params = parse_form(query);
  const auto form = request.method == "POST" ? parse_form(request.body) : decltype(params){};
  const std::string session = cookie_value(request.cookie, session_cookie);
  const auto signed_in = accounts_.by_token(session, TokenKind::Web);

  if (path == "/" && request.method == "GET") return redirect("/account");

  if (path == "/account" && request.method == "GET") {
    if (!signed_in)
      return html(200, "Your account",
                  "<p>You're not signed in.</p><p><a href=\"/auth/email?next=/account\">Sign in with your email</a></p>");
    const Account& a = *signed_in;
    // An account without a limit is shown as the Pro plan. The same limit is printed once for
    // sending and receiving together, and is dereferenced only in the branch where it exists.
    std::string usage = a.limit() ? fmt::format("Free plan: {} sent and {} received of {} each this month.",
                                                bytes_text(a.used), bytes_text(a.received), bytes_text(*a.limit()))
                                  : std::string("Pro plan: unlimited sending and receiving.");
    return html(200, "Your account",
                fmt::format("<p>Signed in as <b>{}</b>.</p><p>{}</p>"
                            "<form method=\"post\" action=\"/signout\"><button>Sign out</button></form>",
                            html_escape(a.email), html_escape(usage)));
  }

  if (path == "/signout" && request.method == "POST") {
    // Clearing the cookie only affects this browser, so the token is revoked on the service as
    // well. The cookie that clears it must carry the same name and path as the one set at sign-in,
    // or the browser would keep the old one.
    if (!session.empty()) accounts_.revoke_token(session);
    Response r = redirect("/account");
    r.headers.emplace_back("Set-Cookie", std::string(session_cookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
    return r;
  }

  // Opening this page never approves a device: it shows the code and a form, and only the POST to
  // /device/confirm acts. The user can thus compare the code with the one on the device first.
  if (path == "/device" && request.method == "GET") {
    const std::string code = form_value(params, "code");
    if (!signed_in) {
      // The whole return path is encoded, so its own "?" and "=" stay inside the next parameter of
      // the sign-in link.
      const std::string next = percent_encode("/device?code=" + code);
      return html(200, "Sign in a device",
                  fmt::format("<p>Sign in to confirm the code <b>{0}</b>.</p><ul>"
                              "<li><a href=\"/auth/google?next={1}\">Sign in with Google</a></li>"
                              "<li><a href=\"/auth/apple?next={1}\">Sign in with Apple</a></li>"
                              "<li><a href=\"/auth/email?next={1}\">Sign in with your email</a></li></ul>",
                              html_escape(code), html_escape(next)));
    }
    if (!accounts_.device_pending(code))
      return html(404, "Sign in a device", "<p>That code isn't valid any more. Start the sign-in again.</p>");
    return html(200, "Sign in a device",
                fmt::format("<p>Check that your device shows the code <b>{0}</b>, then confirm to sign it in as "
                            "<b>{1}</b>.</p><form method=\"post\" action=\"/device/confirm\">"
                            "<input type=\"hidden\" name=\"code\" value=\"{0}\"><button>Confirm</button></form>",
                            html_escape(code), html_escape(signed_in->email)));
  }

  if (path == "/device/confirm" && request.method == "POST") {
    // The session may have ended while the page was open. After signing in, the browser comes back
    // to the device page by GET, so the user has to press Confirm again.
    if (!signed_in) return redirect("/auth/email?next=" + percent_encode("/device?code=" + form_value(form, "code")));
    // The code is checked again here because it may have run out, or been used, since the page was
    // shown.
    if (!accounts_.confirm_device(form_value(form, "code"), signed_in->id))
      return html(404, "Sign in a device", "<p>That code isn't valid any more. Start the sign-in again.</p>");
    return html(200, "Device signed in", "<p>Your device is signed in. You can close this page.</p>");
  }

  // Sign-in pages: "/auth/{provider}", then ".../send" (asks for a code), then ".../verify".
  if (path.starts_with("/auth/")) {
    // "/auth/google/send" leaves "google/send", which splits into the provider "google" and the
    // step "send". The step is copied before resize cuts it off. Deeper paths give a step such as
    // "send/x", which no branch below accepts.
    std::string rest = path.substr(6);
    std::string step;
    if (size_t slash = rest.find('/'); slash != std::string::npos) {
      step = rest.substr(slash + 1);
      rest.resize(slash);
    }
    // The provider goes unescaped into the form's action below, which relies on this check letting
    // just three fixed words through.
    if (rest != "google" && rest != "apple" && rest != "email") return html(404, "Not found", "<p>No such page.</p>");
    const std::string provider = rest;
    const std::string title = "Sign in with " + provider_name(provider);
    // The return path travels through the browser in a hidden field at every step, so it is
    // checked anew on each request, not just on the first page.
    const std::string next = safe_next(request.method == "POST" ? form_value(form, "next") : form_value(params, "next"));
    const std::string action = "/auth/" + provider;

    if (step.empty() && request.method == "GET") {
      return html(200, title,
                  fmt::format("<form method=\"post\" action=\"{0}/send\"><input type=\"hidden\" name=\"next\" value=\"{1}\">"
                              "<p><label>Email <input name=\"email\" type=\"email\" required></label></p>"
                              "<button>Send me a code</button></form>",
                              action, html_escape(next)));
    }
    if (step == "send" && request.method == "POST") {
      // Both steps normalize the address the same way, so that the code is redeemed under the
      // address it was issued for. An empty result means the text isn't an address.
      const std::string email = normalize_email(form_value(form, "email"));
      if (email.empty()) return html(400, title, "<p>That isn't an email address. Go back and try again.</p>");
      // Only Sent leaves the switch and goes on to the code form. The address and the client are
      // both passed along; client_key cuts an IPv6 peer to its /64, so changing the address within
      // that prefix doesn't make a new client.
      switch (codes_.issue(email, client_key(request.peer))) {
        case CodeRequest::Sent: break;
        case CodeRequest::TooMany: return html(429, title, "<p>Too many codes were asked for. Try again later.</p>");
        case CodeRequest::Busy: return html(503, title, "<p>We can't send codes right now. Try again later.</p>");
      }
      return html(200, title,
                  fmt::format("<p>We sent a code to <b>{2}</b>.</p>"
                              "<form method=\"post\" action=\"{0}/verify\"><input type=\"hidden\" name=\"next\" value=\"{1}\">"
                              "<input type=\"hidden\" name=\"email\" value=\"{2}\">"
                              "<p><label>Code <input name=\"code\" autocomplete=\"one-time-code\" required></label></p>"
                              "<button>Sign in</button></form>",
                              action, html_escape(next), html_escape(email)));
    }
    if (step == "verify" && request.method == "POST") {
      const std::string email = normalize_email(form_value(form, "email"));
      // A bad address is answered like a wrong code, without asking codes_ at all.
      const CodeCheck check =
          email.empty() ? CodeCheck::Wrong : codes_.redeem(email, form_value(form, "code"), client_key(request.peer));
      if (check == CodeCheck::TooMany)
        return html(429, title, "<p>Too many wrong codes. Try again later.</p>");
      if (check == CodeCheck::Wrong)
        return html(400, title, "<p>That code is wrong or has expired. Go back and ask for a new one.</p>");
      // Reached only with a redeemed code, so asking for a code creates no account.
      Account account = accounts_.find_or_create(email);
      Response r = redirect(next);
      // Secure follows the public URL, not this process's own socket. On an http URL the flag is
      // left out, since browsers may refuse or hold back a Secure cookie there.
      const bool https = options_.public_url.starts_with("https://");
      // With no Max-Age or Expires this is a session cookie, which the browser may drop when it
      // closes.
      r.headers.emplace_back("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax{}", session_cookie,
                                                       accounts_.issue_token(account.id, TokenKind::Web),
                                                       https ? "; Secure" : ""));
      return r;
    }
  }
  return html(404, "Not found", "<p>No such page.</p>");
}

}  // namespace kivo::service
