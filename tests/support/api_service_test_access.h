#pragma once

#include "app/models/api_service.h"

// Lets tests store tokens without signing in, fetch the identity, and drive
// the service client's request primitives, its retry-after-refresh wrapper
// and its readers of server objects one at a time.
class ApiServiceTestAccess
{
public:
    static QCoro::Task<> saveTokens(QString idToken, QString refreshToken)
    {
        return apiService._saveTokens(std::move(idToken), std::move(refreshToken));
    }
    static QCoro::Task<> callGetUserInfo() { return apiService._callGetUserInfo(); }

    static QCoro::Task<HttpResponse> performGetRequest(QString url)
    {
        return apiService._performGetRequest(std::move(url));
    }
    static QCoro::Task<HttpResponse> performPostRequest(QString url, nlohmann::ordered_json body)
    {
        return apiService._performPostRequest(std::move(url), std::move(body));
    }
    static QCoro::Task<HttpResponse> performMultipartStreamedPost(MultipartRequest request)
    {
        return apiService._performMultipartStreamedPost(std::move(request));
    }

    static QCoro::Task<std::optional<HttpResponse>> callServiceWithRetry(ApiService::Attempt attempt)
    {
        return apiService._callServiceWithRetry(std::move(attempt));
    }
    static QCoro::Task<bool> tryRefreshToken() { return apiService._tryRefreshToken(); }

    static QCoro::Task<std::optional<QString>> savePref(SecureStore &store, QString key, nlohmann::ordered_json object,
                                                        QString objectKey, std::optional<QString> current)
    {
        return ApiService::_savePref(store, std::move(key), std::move(object), std::move(objectKey),
                                     std::move(current));
    }
    static std::optional<UserInfo> extractUserInfo(const nlohmann::ordered_json &object)
    {
        return ApiService::_extractUserInfo(object);
    }
};
