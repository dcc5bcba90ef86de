#ifndef VARNU_PLUGIN_API_H
#define VARNU_PLUGIN_API_H

/*
 * The plain C interface between the host program and its native plug-ins.
 *
 * A plug-in library exports one function that takes a registrar handle.
 * The handle points at a VarnuPluginRegistrar whose first member is the
 * host's table of functions, so a plug-in reaches the host only through
 * that table and needs no link-time import from the host executable.
 *
 * Messages are bytes; the method codec (host/standard_codec.h) gives them
 * meaning. All calls happen on the host's UI thread.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VARNU_PLUGIN_API_VERSION 1u

typedef struct VarnuPluginRegistrar VarnuPluginRegistrar;
typedef struct VarnuMessenger VarnuMessenger;
typedef struct VarnuResponse VarnuResponse;

/* Handles one message sent to a channel. The handler must answer through
 * response_send exactly once, now or later; the response handle is valid
 * until then. */
typedef void (*VarnuMessageHandler)(VarnuMessenger *messenger, const char *channel, const uint8_t *message,
                                    size_t message_size, VarnuResponse *response, void *user_data);

/* Receives the answer to a message the plug-in sent. handled is 0 when no
 * handler answered (no handler on the channel, or it gave no answer). */
typedef void (*VarnuReplyCallback)(const uint8_t *reply, size_t reply_size, int handled, void *user_data);

/* Called once when the host destroys a registrar handle. */
typedef void (*VarnuRegistrarDestroyed)(VarnuPluginRegistrar *registrar, void *user_data);

typedef struct VarnuHostApi
{
    uint32_t struct_size; /* sizeof(VarnuHostApi) as the host built it */
    uint32_t version;     /* VARNU_PLUGIN_API_VERSION */

    VarnuMessenger *(*registrar_messenger)(VarnuPluginRegistrar *registrar);
    /* Installs a handler for one plug-in (several may share a registrar). */
    void (*registrar_on_destroy)(VarnuPluginRegistrar *registrar, VarnuRegistrarDestroyed callback,
                                 void *user_data);

    /* Installs, replaces (or with a null handler removes) the one handler
     * of a channel. */
    void (*messenger_set_handler)(VarnuMessenger *messenger, const char *channel, VarnuMessageHandler handler,
                                  void *user_data);
    /* Sends a message; the reply callback (may be null) runs later, once. */
    void (*messenger_send)(VarnuMessenger *messenger, const char *channel, const uint8_t *message,
                           size_t message_size, VarnuReplyCallback on_reply, void *user_data);

    /* Answers a message; the response handle is released by this call. A
     * null reply with size 0 means "no answer". */
    void (*response_send)(VarnuResponse *response, const uint8_t *reply, size_t reply_size);
} VarnuHostApi;

struct VarnuPluginRegistrar
{
    const VarnuHostApi *api;
};

/* The one export of a plug-in library has this type. */
typedef void (*VarnuPluginRegisterFunction)(VarnuPluginRegistrar *registrar);

#ifdef __cplusplus
}
#endif

#endif
