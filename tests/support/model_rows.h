#pragma once

#include <QAbstractItemModel>
#include <QModelIndex>
#include <QStringList>

#include <functional>

// The rows of a list model as text, top to bottom: what `text` makes of
// each row's index (by default its display text), so a case compares a
// whole list at once.
inline QStringList rowTexts(const QAbstractItemModel &model,
                            const std::function<QString(const QModelIndex &)> &text = [](const QModelIndex &index) {
                                return index.data().toString();
                            })
{
    QStringList rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        rows << text(model.index(row, 0));
    }
    return rows;
}
