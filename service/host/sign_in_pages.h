#pragma once

// The HTML of the sign-in pages: the password form, the form that creates
// an account, the page that asks whether the program on this computer may
// sign in, and plain notices. Every text from outside is escaped.

#include <string>

namespace varnu::service {

struct FormPage
{
    std::string formToken;
    int port = 0;
    std::string email;    // filled in again after a failed try
    std::string name;
    std::string message;  // an error shown above the form, or empty
};

std::string signInPage(const FormPage &page, bool offerRegistration);
// firstAccount: the database is empty and this account becomes the
// administrator.
std::string registrationPage(const FormPage &page, bool firstAccount);
std::string consentPage(const FormPage &page, const std::string &accountName, const std::string &accountEmail);
std::string noticePage(const std::string &title, const std::string &text);

} // namespace varnu::service
