// KtlGraph: runs an ordered chain of modules block by block and relays their messages.
//
// Each pass calls the first module with no input and hands each module's output block to the
// next. A null block from the first module ends the stream; that pass still reaches every later
// module (as a null input unless a module in between returns a block of its own). A module that
// throws an error number (KtlError) ends the run with it. `cancel` may be called from another
// thread while `run` runs: the pass under way finishes and `run` returns 1018.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "graph/internal/KtlModule.h"

class KtlGraph {
  public:
    static constexpr int32_t ERR_MODULE_INVALID = 1002; // "Module invalid"
    static constexpr int32_t ERR_CANCELED = 1018;       // "Encode Canceled"

    KtlGraph() = default;
    ~KtlGraph() = default;
    KtlGraph(const KtlGraph&) = delete;
    KtlGraph& operator=(const KtlGraph&) = delete;

    // Appends the module to the run order and points its message callback at the graph.
    // 1002 for a null module (the list is left unchanged).
    int32_t add_filter(KtlModule* module);
    int32_t add_filter(KtlModule& module) { return add_filter(&module); }

    // Runs the chain until the end of the stream: 0, the error number a module threw, or 1018
    // when the graph was cancelled (also when `cancel` came before `run`: nothing is processed
    // then). The argument is not used. An empty chain gives 1002.
    int32_t run(uint32_t unused = 0);

    // Stops the run after the pass under way (thread-safe).
    void cancel();

    // Empties the run order; the modules are not deleted.
    void clear();

    // Relays a module message to the owner callback with the owner data in place of the graph.
    static int moduleCallback(void* graph, uint64_t valueA, int32_t code, uint64_t valueB, uint64_t valueC);

    void setOwner(void* ownerData, KtlModuleCallback ownerCallback) {
        m_pOwnerData = ownerData;
        m_pOwnerCallback = ownerCallback;
    }

    size_t moduleCount() const { return m_modules.size(); }
    bool isRunning() const { return m_bRunning.load(); }
    bool isCancelled() const { return m_bCancelled.load(); }

    // Owner user data and callback; set by the owner before modules are added.
    void* m_pOwnerData = nullptr;
    KtlModuleCallback m_pOwnerCallback = nullptr;

  private:
    std::vector<KtlModule*> m_modules;
    size_t m_nCursor = 0;
    KtlModule* m_pCurrent = nullptr;
    void* m_pCurrentData = nullptr;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bCancelled{false};
};
