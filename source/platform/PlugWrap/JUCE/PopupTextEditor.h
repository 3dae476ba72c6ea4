// The text field the engine's editor asks for through PlugWrap::iHostGUI::createTextEditor:
// a framework text box in a temporary window of its own over the editor window. Editing ends
// on Return (accepted), Escape (rejected), a click outside the box or a loss of focus
// (accepted); the results reach a PopupTextEditorListener. Plug-ins may not run modal loops,
// so showing the box enters its modal state and returns at once.
// Threads: message thread only.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class PopupTextEditor;

// How a PopupTextEditor reports; implemented by the editor window.
class PopupTextEditorListener {
public:
    virtual ~PopupTextEditorListener() {}
    // The text changed while editing.
    virtual void textChanged(PopupTextEditor* iEditor, const juce::String& iText) = 0;
    // Editing ended and iText is accepted.
    virtual void textEditAccepted(PopupTextEditor* iEditor, const juce::String& iText) = 0;
    // Editing was cancelled.
    virtual void textEditRejected(PopupTextEditor* iEditor) = 0;
};

class PopupTextEditor : public juce::TextEditor::Listener, public juce::ComponentListener {
public:
    // The box: a framework text box whose click outside (while modal) counts as Return.
    class TextEditorModal : public juce::TextEditor {
    public:
        explicit TextEditorModal(const juce::String& iName) : juce::TextEditor(iName) {}
        void inputAttemptWhenModal() override;
    };

    // iListener is not owned and must outlive this object.
    PopupTextEditor(const juce::String& iName, PopupTextEditorListener* iListener);
    // While editing, the box's text is accepted first.
    ~PopupTextEditor() override;
    PopupTextEditor(const PopupTextEditor&) = delete;
    PopupTextEditor& operator=(const PopupTextEditor&) = delete;

    //==== framework text-box listener ====
    void textEditorTextChanged(juce::TextEditor& iBox) override;
    void textEditorReturnKeyPressed(juce::TextEditor& iBox) override;
    void textEditorEscapeKeyPressed(juce::TextEditor& iBox) override;
    void textEditorFocusLost(juce::TextEditor& iBox) override;

    //==== for the editor window ====
    // Shows the box at (iX, iY, iWidth, iHeight) in screen coordinates with iText selected
    // and makes it modal; returns at once (the result comes through the listener).
    void showOverWithText(int iX, int iY, int iWidth, int iHeight, const juce::String& iText, bool iMultiLine,
                          juce::juce_wchar iPasswordCharacter);
    // Accepts the box's text now and ends editing (as Return does); nothing when not editing.
    void returnAndHide();
    // Hides the box and ends its modal state.
    void hideBox();

    TextEditorModal& getBox() { return *fBox; }
    bool isEditing() const { return fEditing; }
    bool isBoxVisible() const { return fBox->isVisible(); }

private:
    void traceText(const char* iSignature);

    PopupTextEditorListener* fListener;
    std::unique_ptr<TextEditorModal> fBox;
    bool fEditing = false;
};
