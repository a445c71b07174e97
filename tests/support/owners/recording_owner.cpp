/*
 * Records each message before answering it from the front of the queue or with its default.
 */
#include "support/owners/recording_owner.h"

MessageAnswer RecordingOwner::ShowMessage(const Message& message)
{
    messages.push_back(message);
    if (answers.empty())
        return message.defaultAnswer;
    MessageAnswer answer = answers.front();
    answers.erase(answers.begin());
    return answer;
}
