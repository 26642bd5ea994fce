// The operator's message boxes: shown for real, answered with a real click,
// their buttons in the window's language. Also run on X11.
#include "qtmessagesink.h"
#include "qttranslations.h"

#include "../../support/messagebox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

#include <gtest/gtest.h>

#include <functional>

namespace {

using testsupport::WhenBoxIsUp;

void ClickButton(QMessageBox& box, QMessageBox::StandardButton which)
{
    QAbstractButton* button = box.button(which);
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button->window()->windowHandle(), Qt::LeftButton, {},
                      button->mapTo(button->window(), button->rect().center()));
}

TEST(MessageBoxTest, ButtonsSpeakTheLanguageAndTheOperatorsAnswerCounts)
{
    struct Case {
        int languageType;
        const char* yes;
        const char* no;
    };
    const Case cases[] = {
        {1, "&Yes", "&No"},
        {4, "&Ja", "&Nein"},
        {6, "&Да", "&Нет"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.languageType);
        std::unique_ptr<QTranslator> texts = lumetra::InstallQtTranslations(c.languageType);
        EXPECT_EQ(texts != nullptr, c.languageType != 1);
        lumetra::QtMessageSink sink;

        QString yes, no, text;
        WhenBoxIsUp([&](QMessageBox& box) {
            yes = box.button(QMessageBox::Yes)->text();
            no = box.button(QMessageBox::No)->text();
            text = box.text();
            ClickButton(box, QMessageBox::No);
        });
        EXPECT_FALSE(sink.Ask("Fire now?", "Single shot"));
        EXPECT_EQ(yes.toStdString(), c.yes);
        EXPECT_EQ(no.toStdString(), c.no);
        EXPECT_EQ(text.toStdString(), "Fire now?");

        WhenBoxIsUp([](QMessageBox& box) { ClickButton(box, QMessageBox::Yes); });
        EXPECT_TRUE(sink.Ask("Fire now?"));

        WhenBoxIsUp([](QMessageBox& box) { ClickButton(box, QMessageBox::Ok); });
        sink.Show("Saved.");
    }
    // Chinese has its own button texts too.
    std::unique_ptr<QTranslator> chinese = lumetra::InstallQtTranslations(0);
    ASSERT_NE(chinese, nullptr);
    EXPECT_NE(QCoreApplication::translate("QPlatformTheme", "&Yes"), "&Yes");
}

} // namespace
