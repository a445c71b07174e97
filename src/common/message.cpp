/*
 * Hands a message box request to its owner, if any.
 */
#include "common/message.h"

MessageAnswer ShowMessage(MessageOwner* owner, const Message& message)
{
    // Unless the caller set it, this is Ok, even for YesNo.
    if (owner == nullptr)
        return message.defaultAnswer;
    return owner->ShowMessage(message);
}
