// Block division of Markdown, the incremental renderer against a full
// render, and what a reply may and may not turn into.

#include "app/components/bubble_text.h"
#include "app/components/markdown_blocks.h"
#include "host/platform/browser_launcher.h"
#include "support/shown_tool_tip.h"

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QToolTip>
#include <QtTest>

namespace {

// The blocks of a text as their texts.
QStringList blocksOf(const QString &text)
{
    const QList<qsizetype> starts = MarkdownBlocks::blockStarts(text);
    QStringList blocks;
    for (qsizetype k = 0; k < starts.size(); ++k) {
        const qsizetype end = k + 1 < starts.size() ? starts[k + 1] : text.size();
        blocks.append(text.mid(starts[k], end - starts[k]));
    }
    return blocks;
}

// A description of a rendered document that tells apart everything a reader
// sees: block texts, headings, list membership and numbering, code lines,
// tables, and the formats of every run of text. `asParsed` leaves out what
// the renderer changes on purpose (code padding and font family), to
// compare with the parser's own output.
QStringList describe(const QTextDocument &document, bool asParsed = false)
{
    QStringList lines;
    QHash<const QTextList *, int> listIds;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat format = block.blockFormat();
        // The parser puts an empty paragraph between some blocks (a code
        // block and a table) only when they are parsed together.
        if (asParsed && block.length() <= 1 && !block.textList() && !MarkdownRenderer::isCodeBlock(block)
            && !qobject_cast<QTextTable *>(document.frameAt(block.position()))) {
            continue;
        }
        QString line = QStringLiteral("h%1 ").arg(format.headingLevel());
        if (const QTextList *list = block.textList()) {
            if (!listIds.contains(list)) {
                listIds.insert(list, static_cast<int>(listIds.size()));
            }
            line += QStringLiteral("list%1:%2:%3 ")
                        .arg(listIds.value(list))
                        .arg(list->format().style())
                        .arg(list->itemText(block));
        }
        if (MarkdownRenderer::isCodeBlock(block)) {
            line += QStringLiteral("code ");
        }
        if (QTextTable *table = qobject_cast<QTextTable *>(block.document()->frameAt(block.position()))) {
            const QTextTableCell cell = table->cellAt(block.position());
            line += QStringLiteral("cell%1,%2 ").arg(cell.row()).arg(cell.column());
        }
        if (!asParsed || !MarkdownRenderer::isCodeBlock(block)) {
            line += QStringLiteral("m%1/%2 ").arg(format.topMargin()).arg(format.bottomMargin());
        }
        for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat chars = it.fragment().charFormat();
            line += QStringLiteral("[%1|b%2 i%3 f%4 a%5]")
                        .arg(it.fragment().text())
                        .arg(chars.fontWeight())
                        .arg(chars.fontItalic())
                        .arg(asParsed ? QString() : chars.fontFamilies().toStringList().join(QLatin1Char(',')))
                        .arg(chars.anchorHref());
        }
        lines.append(line);
    }
    return lines;
}

QStringList renderedWhole(const QString &markdown, const QString &suffix = QString(), bool complete = true)
{
    InertTextDocument document;
    MarkdownRenderer renderer(&document);
    renderer.reset(markdown, suffix, complete);
    return describe(document);
}

const QString longReply = QStringLiteral(
    "# Heading\n\n"
    "Intro with *emphasis*, **strong *nested* emphasis** and `inline code` and a "
    "[link](https://example.org/a?b=c).\n\n"
    "- first item\n- second item\n  - nested item\n\n- loose item after a blank\n\n"
    "1. one\n2. two\n\n"
    "```cpp\nint main()\n{\n\n    return 0;\n}\n```\n\n"
    "A table:\n\n"
    "| Name | Value |\n|------|------:|\n| a | 1 |\n| **b** | 2 |\n\n"
    "> A quote\n> over two lines\n\n"
    "    indented code\n\n"
    "Setext heading\n--------------\n\n"
    "~~~\nfence with a blank line\n\nstill code\n~~~\n\n"
    "Last paragraph with a hard  \nline break.");

// The visible lines of a plain render, without empty ones (see describe()).
QStringList renderedText(const QString &markdown)
{
    InertTextDocument document;
    document.setMarkdown(markdown, MarkdownRenderer::features);
    return document.toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class TestMarkdownBlocks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void blockStarts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("blocks");
        QTest::newRow("empty") << QString() << QStringList();
        QTest::newRow("one paragraph") << QStringLiteral("a\nb") << QStringList{"a\nb"};
        QTest::newRow("two paragraphs") << QStringLiteral("a\n\nb") << QStringList{"a\n\n", "b"};
        QTest::newRow("several blank lines stay with the block before")
            << QStringLiteral("a\n\n\n\nb") << QStringList{"a\n\n\n\n", "b"};
        QTest::newRow("blank lines at the start are no block of their own")
            << QStringLiteral("\n\na\n\nb") << QStringList{"\n\na\n\n", "b"};
        QTest::newRow("a blank line inside a fence divides nothing")
            << QStringLiteral("```\nx\n\ny\n```\n\nz") << QStringList{"```\nx\n\ny\n```\n\n", "z"};
        QTest::newRow("tilde fences and longer closers")
            << QStringLiteral("~~~~\nx\n\n~~~\ny\n~~~~~\n\nz") << QStringList{"~~~~\nx\n\n~~~\ny\n~~~~~\n\n", "z"};
        QTest::newRow("an unclosed fence holds the rest")
            << QStringLiteral("a\n\n```\nx\n\ny") << QStringList{"a\n\n", "```\nx\n\ny"};
        QTest::newRow("indented lines continue the block")
            << QStringLiteral("- a\n\n  more of a\n\n    code\n\nb") << QStringList{"- a\n\n  more of a\n\n    code\n\n", "b"};
        QTest::newRow("a loose list stays one block")
            << QStringLiteral("- a\n\n- b\n\n* c\n\n1. d\n\ne") << QStringList{"- a\n\n- b\n\n* c\n\n1. d\n\n", "e"};
        QTest::newRow("a list after a paragraph starts a block")
            << QStringLiteral("para\n\n- a") << QStringList{"para\n\n", "- a"};
        QTest::newRow("a list carried on after text inside its block")
            << QStringLiteral("intro:\n- a\n\n- b") << QStringList{"intro:\n- a\n\n- b"};
        QTest::newRow("a number that is no list marker")
            << QStringLiteral("- a\n\n2024 was a year") << QStringList{"- a\n\n", "2024 was a year"};
        QTest::newRow("an unfinished line that may yet be a list item waits")
            << QStringLiteral("- a\n\n1") << QStringList{"- a\n\n1"};
        QTest::newRow("an unfinished dash after a list waits")
            << QStringLiteral("- a\n\n-") << QStringList{"- a\n\n-"};
        QTest::newRow("a dash word after a list starts a block")
            << QStringLiteral("- a\n\n-x") << QStringList{"- a\n\n", "-x"};
        QTest::newRow("nothing yet after the blank line") << QStringLiteral("a\n\n") << QStringList{"a\n\n"};
        QTest::newRow("blank line of spaces") << QStringLiteral("a\n  \nb") << QStringList{"a\n  \n", "b"};
        QTest::newRow("line of spaces still being written")
            << QStringLiteral("a\n\n  ") << QStringList{"a\n\n  "};
    }

    void blockStarts()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, blocks);
        QCOMPARE(blocksOf(text), blocks);
    }

    // A start found in a text stays a start in every longer text that begins
    // with it, whatever comes after.
    void blockStartsOnlyGrow()
    {
        const QString text = longReply;
        QList<qsizetype> previous;
        for (qsizetype length = 0; length <= text.size(); ++length) {
            const QList<qsizetype> starts = MarkdownBlocks::blockStarts(QStringView(text).left(length));
            for (qsizetype start : std::as_const(previous)) {
                QVERIFY2(starts.contains(start), qPrintable(QStringLiteral("start %1 lost at length %2").arg(start).arg(length)));
            }
            previous = starts;
        }
        QVERIFY2(previous.size() > 8, qPrintable(QString::number(previous.size())));
    }

    void referenceDefinitions()
    {
        QCOMPARE(MarkdownBlocks::referenceDefinitions(
                     QStringLiteral("see [a]\n\n[a]: https://a.org\n```\n[b]: https://b.org\n```\n [c]: x\n[d]: y")),
                 QStringLiteral("[a]: https://a.org\n [c]: x\n[d]: y\n"));
        // The last line of a text still being written may not be finished.
        QCOMPARE(MarkdownBlocks::referenceDefinitions(QStringLiteral("[a]: x\n[b]: https://exa"), false),
                 QStringLiteral("[a]: x\n"));
    }

    void openableLinks_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<bool>("openable");
        QTest::newRow("https") << "https://example.org/x" << true;
        QTest::newRow("http") << "http://example.org" << true;
        QTest::newRow("upper-case scheme") << "HTTPS://example.org" << true;
        QTest::newRow("mailto") << "mailto:someone@example.org" << true;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("javascript with blanks") << " javascript:alert(1)" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("data") << "data:text/html,<b>x</b>" << false;
        QTest::newRow("relative") << "/etc/passwd" << false;
        QTest::newRow("http without host") << "http:///x" << false;
        QTest::newRow("empty mailto") << "mailto:" << false;
        QTest::newRow("other scheme") << "ftp://example.org" << false;
    }

    void openableLinks()
    {
        QFETCH(QString, href);
        QFETCH(bool, openable);
        QCOMPARE(MarkdownBlocks::isOpenableLink(href), openable);
    }

    // Rendered block by block, a text gives what rendering it whole gives.
    void blockwiseRenderingMatchesTheWholeText_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::newRow("reply") << longReply;
        QTest::newRow("table first") << QStringLiteral("| a |\n|---|\n| 1 |\n\nafter");
        QTest::newRow("lists back to back") << QStringLiteral("- a\n- b\n\n1. c\n\n2. d\n\ntext\n\n- e");
        QTest::newRow("reference link defined at the end")
            << QStringLiteral("A [ref] link.\n\nMore.\n\n[ref]: https://example.org");
    }

    void blockwiseRenderingMatchesTheWholeText()
    {
        QFETCH(QString, markdown);
        InertTextDocument whole;
        whole.setMarkdown(markdown, MarkdownRenderer::features);
        InertTextDocument blockwise;
        MarkdownRenderer renderer(&blockwise);
        renderer.reset(markdown);
        QVERIFY(renderer.finishedBlocks() >= 1);
        QCOMPARE(describe(blockwise, true), describe(whole, true));
    }

    // Typing: every prefix rendered on top of the previous one gives what
    // rendering that prefix from scratch gives, while parsing only its end.
    void incrementalRenderingMatchesAFreshRender()
    {
        const QString text = longReply;
        InertTextDocument document;
        MarkdownRenderer renderer(&document);
        qsizetype parsedTotal = 0;
        const QString cursor = QString(QChar(u'\u258C'));
        for (qsizetype length = 1; length <= text.size(); ++length) {
            // The cursor in its visible and hidden phases.
            const QString suffix = length % 3 == 0 ? QString() : cursor;
            renderer.setSource(text.left(length), suffix, false);
            parsedTotal += renderer.lastParsedLength();
            if (length % 7 == 0 || length == text.size()) {
                const QStringList expected = renderedWhole(text.left(length), suffix, false);
                QCOMPARE(describe(document), expected);
                // The same as a plain render of the text with the cursor.
                QCOMPARE(document.toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                         renderedText(text.left(length) + suffix));
            }
        }
        renderer.setSource(text);
        QCOMPARE(describe(document), renderedWhole(text));
        // Far less than the square of the length that a full re-render of
        // every prefix parses.
        const qsizetype naive = text.size() * (text.size() + 1) / 2;
        QVERIFY2(parsedTotal * 5 < naive, qPrintable(QStringLiteral("%1 of %2").arg(parsedTotal).arg(naive)));
    }

    // A source that is not a continuation of the shown one is rendered anew.
    void aChangedBeginningRendersAnew()
    {
        InertTextDocument document;
        MarkdownRenderer renderer(&document);
        renderer.setSource(QStringLiteral("# One\n\ntwo\n\nthree"));
        renderer.setSource(QStringLiteral("# Uno\n\ntwo\n\nthree"));
        QCOMPARE(describe(document), renderedWhole(QStringLiteral("# Uno\n\ntwo\n\nthree")));
        renderer.setSource(QString());
        QVERIFY(document.toPlainText().isEmpty());
    }

    // Raw HTML is text, a javascript: link is plain text, and only http,
    // https and mailto links stay links; code is in the "monospace" family.
    void repliesRenderSafely()
    {
        InertTextDocument document;
        MarkdownRenderer renderer(&document);
        renderer.reset(QStringLiteral("<script>alert(1)</script> <b>bold?</b>\n\n"
                                      "[run](javascript:alert(1)) [site](https://example.org) [mail](mailto:a@b.org) "
                                      "[file](file:///etc/passwd)\n\n`x` and\n\n```\ncode\n```"));
        QStringList anchors;
        QStringList monospace;
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat format = it.fragment().charFormat();
                if (format.isAnchor()) {
                    anchors.append(format.anchorHref());
                }
                if (format.fontFamilies().toStringList() == QStringList{"monospace"}) {
                    monospace.append(it.fragment().text());
                }
            }
        }
        QVERIFY(document.toPlainText().startsWith(QStringLiteral("<script>alert(1)</script> <b>bold?</b>\n")));
        QCOMPARE(anchors, (QStringList{"https://example.org", "mailto:a@b.org"}));
        QCOMPARE(monospace, (QStringList{"x", "code"}));
    }

    // Malformed Markdown shows as text: nothing is lost and nothing throws.
    void malformedMarkdownRendersAsText_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("visible");
        QTest::newRow("unclosed emphasis") << "*open **strong" << "*open **strong";
        QTest::newRow("unclosed link") << "[text](https://x" << "[text](https://x";
        QTest::newRow("unclosed fence") << "```\ncode" << "code";
        QTest::newRow("stray table pipes") << "| a |\n| b" << "| a | | b";
    }

    void malformedMarkdownRendersAsText()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, visible);
        InertTextDocument document;
        MarkdownRenderer renderer(&document);
        renderer.reset(markdown);
        QCOMPARE(document.toPlainText(), visible);
    }

    // A picture named in a reply is neither read from disk nor fetched: it
    // shows as its description.
    void picturesAreNotLoaded()
    {
        QTemporaryFile picture(QDir::tempPath() + QStringLiteral("/XXXXXX.png"));
        QVERIFY(picture.open());
        QImage(4, 4, QImage::Format_RGB32).save(&picture, "PNG");
        picture.close();
        BubbleText view;
        view.setMarkdownSource(QStringLiteral("A ![local picture](%1) and ![](file://%1).").arg(picture.fileName()));
        view.resize(300, 100);
        view.sizeFor(300);
        view.grab();
        // (The parser drops a picture without a description.)
        QCOMPARE(view.toPlainText(), QStringLiteral("A local picture and ."));
        for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next()) {
            for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
                QVERIFY(!it.fragment().charFormat().isImageFormat());
            }
        }
        QCOMPARE(view.document()->resource(QTextDocument::ImageResource, QUrl(picture.fileName())), QVariant());
    }

    // A link's title is its tooltip, shown as written: markup in it is
    // text, and no picture it names is loaded.
    void linkTitlesShowAsWritten()
    {
        const QString title = QStringLiteral("<img src='no-such-picture.png'> <b>Read</b> & more");
        BubbleText view;
        view.setMarkdownSource(QStringLiteral("See [the site](https://example.org \"%1\") now.").arg(title));
        view.resize(400, 100);
        view.sizeFor(400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        QTextCursor cursor(view.document());
        cursor.setPosition(static_cast<int>(view.toPlainText().indexOf(QStringLiteral("site"))));
        const QPoint link = view.cursorRect(cursor).center() + QPoint(2, 0);
        QHelpEvent hover(QEvent::ToolTip, link, view.viewport()->mapToGlobal(link));
        QApplication::sendEvent(view.viewport(), &hover);
        QTRY_VERIFY(QToolTip::isVisible());
        const QString tip = QToolTip::text();
        QToolTip::hideText();

        QStringList requested;
        QCOMPARE(shownToolTip(tip, &requested), title);
        QCOMPARE(requested, QStringList());
    }

    // Clicking a link hands it to the browser only when it may be opened.
    void onlyOpenableLinksReachTheBrowser()
    {
        class RecordingBrowser final : public BrowserLauncher
        {
        public:
            bool openUrl(const QUrl &url) override
            {
                opened.append(url.toString());
                return true;
            }
            QStringList opened;
        };
        auto *browser = Facility<BrowserLauncher>::install<RecordingBrowser>();
        BubbleText view;
        view.setMarkdownSource(QStringLiteral("[a](https://example.org/a)"));
        Q_EMIT view.anchorClicked(QUrl(QStringLiteral("https://example.org/a")));
        Q_EMIT view.anchorClicked(QUrl(QStringLiteral("javascript:alert(1)")));
        Q_EMIT view.anchorClicked(QUrl(QStringLiteral("file:///etc/passwd")));
        QCOMPARE(browser->opened, QStringList{"https://example.org/a"});
    }
};

QTEST_MAIN(TestMarkdownBlocks)
#include "tst_markdown_blocks.moc"
