#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

// Reads environment files of the form
//     # comment
//     export NAME="value" # comment
//     OTHER=${NAME}/path
// into a table of entries. Parsing does not fail on odd text: a line that
// cannot carry an entry is skipped. It fails only when the references of
// the file expand to more than maxExpandedLength characters in all.
class EnvFileReader
{
public:
    using Entries = QList<QPair<QString, QString>>;

    // The most characters that references ($NAME, ${NAME}) may put into the
    // values of one file, together.
    static constexpr qsizetype maxExpandedLength = 1024 * 1024;

    // The entries of a file's text, in the order of their first occurrence;
    // a key that occurs again later is ignored. Throws std::runtime_error,
    // naming the key, when the references expand beyond maxExpandedLength.
    static Entries parse(const QString &text);

    // Empties the table, then fills it with the entries of the file.
    // Throws std::runtime_error when the file is missing, unreadable, empty
    // or expands too far; the table is empty afterwards in that case.
    void load(const QString &path);

    // Replaces the table (for tests and tools).
    void setEntries(const QHash<QString, QString> &entries) { _entries = entries; }

    QString value(const QString &key) const { return _entries.value(key); }
    bool contains(const QString &key) const { return _entries.contains(key); }
    const QHash<QString, QString> &entries() const { return _entries; }

private:
    QHash<QString, QString> _entries;
};
