#include "common/message.h"

MessageAnswer ShowMessage(MessageOwner* owner, const Message& message)
{
    if (owner == nullptr)
        return message.defaultAnswer;
    return owner->ShowMessage(message);
}

MessageAnswer RecordingOwner::ShowMessage(const Message& message)
{
    messages.push_back(message);
    if (answers.empty())
        return message.defaultAnswer;
    MessageAnswer answer = answers.front();
    answers.erase(answers.begin());
    return answer;
}
