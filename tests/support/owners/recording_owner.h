// A message owner for tests, benchmarks and fuzz targets: keeps every message and answers from a
// queue. Linked into those only, never into the programs.
#pragma once

#include <vector>

#include "common/message.h"

class RecordingOwner : public MessageOwner {
public:
    MessageAnswer ShowMessage(const Message& message) override;
    std::vector<Message> messages;
    std::vector<MessageAnswer> answers;  // consumed front to back; empty gives the default
};
