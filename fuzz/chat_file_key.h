#pragma once

#include <QByteArray>

// The fixed key of the conversation-file fuzz target and its seeds.
inline QByteArray chatFileFuzzKey()
{
    QByteArray key;
    for (int i = 0; i < 32; ++i) {
        key.append(static_cast<char>(i * 7 + 1));
    }
    return key;
}
