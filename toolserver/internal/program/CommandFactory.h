// Maps a command letter to the one command object of that letter, and binds the server's reply
// function into every command object when it is built. It holds no data of its own; the
// command objects are given to it and outlive it.
#pragma once

#include "toolserver/internal/program/Commands.h"

class CommandFactory {
  public:
    // The 13 command objects, in letter order A C E F I J K N P R S T Z.
    struct Commands {
        AppendAction& append;
        GetTimecodeAction& getTimecode;
        GetNewEndTCAction& getNewEndTC;
        GetMetadataAction& getMetadata;
        GetFileInfoAction& getFileInfo;
        JoinAction& join;
        CheckSpaceAction& checkSpace;
        SilenceAction& silence;
        PBRAction& pbr;
        RestripeAction& restripe;
        SplitAction& split;
        TrimAction& trim;
        CancelJobAction& cancelJob;
    };

    // Stores the reply function in every command object.
    CommandFactory(const Commands& commands, SendMsgFn sendMsg);
    ~CommandFactory() = default;

    // The command of the first character (case-sensitive), or null.
    Command* getCommandClass(const char* letter) const;

  private:
    Commands cmds;
};
