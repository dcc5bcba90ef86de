// The service client's singleton and the addresses of its service. Its
// work is split by job: the HTTP primitives (api_service_http.cpp), the two
// tokens and their store (api_service_tokens.cpp), the service calls
// (api_service_calls.cpp) and sign-in and sign-out (api_service_sign_in.cpp).
#include "app/models/api_service.h"

#include "app/models/environment.h"

// Every co_await in the service client awaits a named task: GCC 12 destroys
// temporaries of a co_await full-expression twice when an exception leaves
// it, so the arguments are built (and destroyed) in a statement of their own.

const QString ApiService::redacted = QStringLiteral("<redacted>");

ApiService &ApiService::instance()
{
    // Created on first use and never freed.
    static ApiService *const service = new ApiService();
    return *service;
}

ApiService &apiService = ApiService::instance();

QString ApiService::serviceUrl(const QString &path)
{
    return QStringLiteral("https://") + Environment::instance().varnuHost() + path;
}
