// Popup text box: shown modal over the editor window, results through the listener.
#include "PopupTextEditor.h"

#include "LogUtils.h"

void PopupTextEditor::TextEditorModal::inputAttemptWhenModal() {
    returnPressed();  // the framework passes it to the listeners as a Return key
    exitModalState(0);
}

PopupTextEditor::PopupTextEditor(const juce::String& iName, PopupTextEditorListener* iListener)
    : fListener(iListener), fBox(std::make_unique<TextEditorModal>(iName)) {
    if (fListener == nullptr) Tavik::trace("Assertion failed: PopupTextEditor without a listener");
    fBox->setPasswordCharacter(0);
    fBox->addListener(this);
}

PopupTextEditor::~PopupTextEditor() {
    if (fEditing) {
        fEditing = false;
        if (fListener != nullptr) fListener->textEditAccepted(this, fBox->getText());
    }
    fBox->removeListener(this);
    // The box goes while still on the desktop: its window is destroyed with it.
    fBox.reset();
}

void PopupTextEditor::traceText(const char* iSignature) {
    if (gLogUtilsTraceVerbose && fBox->getPasswordCharacter() == 0)
        Tavik::trace("%s: %ls", iSignature, fBox->getText().toWideCharPointer());
}

void PopupTextEditor::showOverWithText(int iX, int iY, int iWidth, int iHeight, const juce::String& iText,
                                       bool iMultiLine, juce::juce_wchar iPasswordCharacter) {
    traceText(__PRETTY_FUNCTION__);
    fBox->setMultiLine(iMultiLine, true);
    fBox->setPasswordCharacter(iPasswordCharacter);
    fBox->setText(iText, false);
    fBox->setWantsKeyboardFocus(true);
    fBox->setAlwaysOnTop(true);
    fBox->setBounds(iX, iY, iWidth, iHeight);
    fBox->setHighlightedRegion(juce::Range<int>(0, iText.length()));
    fBox->addToDesktop(juce::ComponentPeer::windowIsTemporary);
    fBox->removeListener(this);
    fBox->addListener(this);
    fBox->setVisible(true);
    fEditing = true;
    fBox->enterModalState(true, nullptr, false);
    fBox->grabKeyboardFocus();
    traceText(__PRETTY_FUNCTION__);
}

void PopupTextEditor::returnAndHide() {
    traceText("void PopupTextEditor::returnAndHide()");
    if (!fEditing) {
        hideBox();
        return;
    }
    fEditing = false;  // first: hiding the box takes its focus, which must not accept again
    if (fListener != nullptr) fListener->textEditAccepted(this, fBox->getText());
}

void PopupTextEditor::hideBox() {
    if (fBox->isCurrentlyModal(false)) fBox->exitModalState(0);
    fBox->setVisible(false);
}

void PopupTextEditor::textEditorTextChanged(juce::TextEditor&) {
    traceText(__PRETTY_FUNCTION__);
    if (fListener != nullptr) fListener->textChanged(this, fBox->getText());
}

void PopupTextEditor::textEditorReturnKeyPressed(juce::TextEditor&) {
    traceText(__PRETTY_FUNCTION__);
    // A Return that arrives after editing ended (posted by a click outside, say) is stale.
    const bool wasEditing = fEditing;
    fEditing = false;  // first: the focus loss that follows the hiding finds editing over
    if (wasEditing && fListener != nullptr) fListener->textEditAccepted(this, fBox->getText());
}

void PopupTextEditor::textEditorEscapeKeyPressed(juce::TextEditor&) {
    traceText(__PRETTY_FUNCTION__);
    const bool wasEditing = fEditing;
    fEditing = false;
    if (wasEditing && fListener != nullptr) fListener->textEditRejected(this);
}

void PopupTextEditor::textEditorFocusLost(juce::TextEditor&) {
    traceText(__PRETTY_FUNCTION__);
    const bool wasEditing = fEditing;
    fEditing = false;
    if (wasEditing && fListener != nullptr) fListener->textEditAccepted(this, fBox->getText());
}
