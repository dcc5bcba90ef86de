#pragma once

#include <QByteArray>
#include <QtGlobal>

// One screen capture: its size in pixels as the native side reported it,
// and the PNG file's bytes (never empty).
struct GrabbedPng
{
    qint64 width = 0;
    qint64 height = 0;
    QByteArray pngBytes;
};
