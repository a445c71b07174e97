// The message seam: how code below the window layer shows a message box.
//
// Offers: Message (text, caption, buttons, icon, detail) and MessageOwner, the "owner" that the
// HEX reader and the file writers are handed. The app implements it with a real message box;
// tests implement it with a recorder that can answer Yes or No (tests/support/owners).
// Called from: whichever thread the owner allows; the window's owner is the UI thread's.
#pragma once

#include <string>
#include <vector>

enum class MessageButtons { Ok, YesNo };
enum class MessageIcon { None, Exclamation, Error, Question, Information };
enum class MessageAnswer { Ok, Yes, No };

struct Message {
    std::string text;     // the system's own text, exactly
    std::string caption;  // "KELBRI" unless the text says otherwise
    MessageButtons buttons = MessageButtons::Ok;
    MessageIcon icon = MessageIcon::Exclamation;
    std::string detail;  // an OS reason or the line at fault; never replaces the text
    MessageAnswer defaultAnswer = MessageAnswer::Ok;
};

// The application's title, used as the caption of every box that names no other.
inline constexpr const char* kAppTitle = "KELBRI";

class MessageOwner {
public:
    virtual ~MessageOwner() = default;
    virtual MessageAnswer ShowMessage(const Message& message) = 0;
};

// Shows a message through the owner when there is one; a null owner answers the default.
MessageAnswer ShowMessage(MessageOwner* owner, const Message& message);
