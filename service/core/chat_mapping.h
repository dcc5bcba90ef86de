#pragma once

// From the program's protocol to the OpenAI chat-completions API and back:
// the conversation ("user"/"model" messages in Markdown) becomes chat
// messages ("user"/"assistant"), the model's answer becomes the reply, a
// title or a prediction.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnu::service {

// A request body that is not the protocol's; answered 400 with the text.
class ProtocolError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct ChatTurn
{
    std::string role;     // "user" or "assistant"
    std::string content;  // the message's Markdown, unchanged
};

struct Conversation
{
    std::vector<ChatTurn> turns;
    bool useSearchTool = false;
};

// Reads {"messages":[{"role","markdown"},...], "useSearchTool": bool} (the
// switch optional). "user" stays "user", "model" becomes "assistant"; the
// program's local roles "thinking" and "error" are left out; any other
// role, a missing text or a wrong type throws ProtocolError. Two messages
// of one role in a row (the program drops the error between them) become
// one turn, their texts joined by a blank line, because many chat templates
// require the roles to alternate.
Conversation parseConversation(const nlohmann::ordered_json &body);

struct CompletionOptions
{
    std::string model;
    std::string systemPrompt;
    // The most characters of conversation sent: older turns beyond it are
    // left out (the newest turn always stays).
    std::size_t conversationBudget = 200000;
    // A tool to offer when the caller asks for search, e.g. {"type":
    // "web_search"}; null for none.
    nlohmann::ordered_json searchTool;
    bool useSearchTool = false;
};

// The chat-completions body: the system message first, then the turns that
// fit the budget, in order; "stream": false.
nlohmann::ordered_json chatCompletionRequest(const std::vector<ChatTurn> &turns, const CompletionOptions &options);

// Turns left out of a completion request by the budget.
std::size_t turnsLeftOut(const std::vector<ChatTurn> &turns, std::size_t budget);

// A request for a short title of the conversation.
nlohmann::ordered_json titleRequest(const std::vector<ChatTurn> &turns, const std::string &model);
// A request for one Magic 8 Ball prediction.
nlohmann::ordered_json predictionRequest(const std::string &model);
// The prompt and the picture (a PNG) as one user message with a text part
// and a data:image/png;base64 image part.
nlohmann::ordered_json visionRequest(const std::string &prompt, const std::string &png, const std::string &model);

// The text of the first choice of a chat-completions answer, with a leading
// <think>...</think> block of a reasoning model removed; none when there is
// no text (missing, null, empty or only blanks).
std::optional<std::string> completionContent(const nlohmann::ordered_json &answer);

// A model's title cleaned up: the first line, no "Title:", no Markdown marks,
// no quotes, blanks collapsed, at most six words, no trailing period or
// colon. Empty when nothing is left.
std::string cleanTitle(const std::string &text);
// A title from the first user message, for when the model gives none.
std::string fallbackTitle(const std::vector<ChatTurn> &turns);
// A model's prediction cleaned up: one line, no quotes or Markdown, at most
// 160 characters.
std::string cleanPrediction(const std::string &text);

} // namespace varnu::service
