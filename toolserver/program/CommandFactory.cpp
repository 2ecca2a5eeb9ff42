/*
 * Connects command letters with the command objects held in cmds: construction gives each of them
 * the same send function, and the lookup then returns the object for a request's first letter.
 */
#include "toolserver/internal/program/CommandFactory.h"

// A new command must be added both to this list and to the switch below; without the entry here,
// its replies are silently dropped by Command::sendTo.
CommandFactory::CommandFactory(const Commands& commands, SendMsgFn sendMsg) : cmds(commands) {
    for (Command* c : std::initializer_list<Command*>{
             &cmds.append, &cmds.getTimecode, &cmds.getNewEndTC, &cmds.getMetadata, &cmds.getFileInfo,
             &cmds.join, &cmds.checkSpace, &cmds.silence, &cmds.pbr, &cmds.restripe, &cmds.split, &cmds.trim,
             &cmds.cancelJob})
        c->setSendMsgCallback(sendMsg);
}

// Null means no command has the letter. The pointer refers to a member of cmds, so the caller must
// not delete it.
Command* CommandFactory::getCommandClass(const char* letter) const {
    if (letter == nullptr) return nullptr;
    switch (*letter) {
    case 'A':
        return &cmds.append;
    case 'C':
        return &cmds.getTimecode;
    case 'E':
        return &cmds.getNewEndTC;
    case 'F':
        return &cmds.getMetadata;
    case 'I':
        return &cmds.getFileInfo;
    case 'J':
        return &cmds.join;
    case 'K':
        return &cmds.checkSpace;
    case 'N':
        return &cmds.silence;
    case 'P':
        return &cmds.pbr;
    case 'R':
        return &cmds.restripe;
    case 'S':
        return &cmds.split;
    case 'T':
        return &cmds.trim;
    case 'Z':
        return &cmds.cancelJob;
    default:
        return nullptr;
    }
}
