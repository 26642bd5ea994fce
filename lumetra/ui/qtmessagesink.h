// Messages and questions as modal message boxes over a window.
#pragma once

#include "messages.h"

class QWidget;

namespace lumetra {

class QtMessageSink : public MessageSink {
public:
    explicit QtMessageSink(QWidget* parent = nullptr) : parent_(parent) {}
    void SetParent(QWidget* parent) { parent_ = parent; }

    void Show(const std::string& text) override;
    bool Ask(const std::string& text, const std::string& caption = {}) override;
    // Buttons in the window's language ("DLG_TEXT_COM_501" … 503), Save
    // the default, Escape the cancel.
    SaveChoice AskSave(const std::string& text) override;

private:
    QWidget* parent_;
};

} // namespace lumetra
