// The core codec reaches up into the graph and across into its neighbour codec.
#include "core/Frame.h"
#include "internal/Tables.h"
#include "streamformat/Crc32.h"
#include "graph/KtlGraph.h"
#include "lbr/LbrFrame.h"

int frameSize() {
    return kBands * 16;
}
