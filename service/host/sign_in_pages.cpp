#include "service/host/sign_in_pages.h"

#include "service/core/codec.h"

namespace varnu::service {

namespace {

std::string page(const std::string &title, const std::string &body)
{
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" + htmlEscape(title) + "</title><style>"
           "body{font-family:system-ui,sans-serif;background:#f4f5f7;margin:0;display:flex;justify-content:center}"
           "main{background:#fff;margin-top:10vh;padding:2em 2.5em;border-radius:12px;box-shadow:0 2px 12px #0002;"
           "width:22em}h1{font-size:1.4em;margin-top:0}label{display:block;margin:1em 0 .3em}"
           "input{width:100%;box-sizing:border-box;padding:.55em;font-size:1em;border:1px solid #bbb;border-radius:6px}"
           "button{margin-top:1.5em;width:100%;padding:.7em;font-size:1.05em;border:0;border-radius:6px;"
           "background:#1565c0;color:#fff;cursor:pointer}.error{color:#b00020;background:#fdecea;padding:.6em;"
           "border-radius:6px}.small{font-size:.9em;color:#555}</style></head><body><main>" +
           body + "</main></body></html>\n";
}

std::string hidden(const FormPage &form)
{
    return "<input type=\"hidden\" name=\"form_token\" value=\"" + htmlEscape(form.formToken) +
           "\"><input type=\"hidden\" name=\"port\" value=\"" + std::to_string(form.port) + "\">";
}

std::string message(const FormPage &form)
{
    return form.message.empty() ? std::string() : "<p class=\"error\" role=\"alert\">" + htmlEscape(form.message) + "</p>";
}

} // namespace

std::string signInPage(const FormPage &form, bool offerRegistration)
{
    std::string body = "<h1>Sign in to V\u0101rnu</h1>" + message(form) +
                       "<form method=\"post\" action=\"/signin\">" + hidden(form) +
                       "<label for=\"email\">E-mail address</label>"
                       "<input id=\"email\" name=\"email\" type=\"email\" autocomplete=\"username\" required autofocus value=\"" +
                       htmlEscape(form.email) +
                       "\"><label for=\"password\">Password</label>"
                       "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" required>"
                       "<button type=\"submit\">Sign in</button></form>";
    if (offerRegistration) {
        body += "<p class=\"small\">No account yet? <a href=\"/?mode=register&amp;port=" + std::to_string(form.port) +
                "\">Create one</a>.</p>";
    }
    return page("Sign in to V\u0101rnu", body);
}

std::string registrationPage(const FormPage &form, bool firstAccount)
{
    const std::string intro =
        firstAccount ? "<p>This service has no accounts yet. The account you create now is its administrator.</p>"
                     : std::string();
    const std::string title = firstAccount ? "Create the first account" : "Create an account";
    return page(title, "<h1>" + title + "</h1>" + intro + message(form) +
                           "<form method=\"post\" action=\"/signin/create\">" + hidden(form) +
                           "<label for=\"name\">Name</label><input id=\"name\" name=\"name\" autocomplete=\"name\" "
                           "required maxlength=\"100\" value=\"" + htmlEscape(form.name) +
                           "\"><label for=\"email\">E-mail address</label><input id=\"email\" name=\"email\" "
                           "type=\"email\" autocomplete=\"username\" required value=\"" + htmlEscape(form.email) +
                           "\"><label for=\"password\">Password (at least 8 characters)</label>"
                           "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"new-password\" "
                           "required minlength=\"8\"><label for=\"password2\">The password again</label>"
                           "<input id=\"password2\" name=\"password2\" type=\"password\" autocomplete=\"new-password\" "
                           "required minlength=\"8\"><button type=\"submit\">Create the account</button></form>");
}

std::string consentPage(const FormPage &form, const std::string &accountName, const std::string &accountEmail)
{
    const std::string where = "V\u0101rnu on this computer, at 127.0.0.1:" + std::to_string(form.port);
    return page("Sign in to V\u0101rnu",
                "<h1>Sign in to V\u0101rnu</h1><p><strong>" + htmlEscape(where) + "</strong>, asks to sign in as " +
                    htmlEscape(accountName) + " (" + htmlEscape(accountEmail) +
                    ").</p><p class=\"small\">Continue only if you started the sign-in from V\u0101rnu just now.</p>"
                    "<form method=\"post\" action=\"/signin/consent\">" + hidden(form) +
                    "<button id=\"continue\" type=\"submit\">Continue to V\u0101rnu</button></form>");
}

std::string noticePage(const std::string &title, const std::string &text)
{
    return page(title, "<h1>" + htmlEscape(title) + "</h1><p>" + htmlEscape(text) + "</p>");
}

} // namespace varnu::service
