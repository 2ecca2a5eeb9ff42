/*
 * Pulls blocks through the module list in the order added, on the caller's thread, keeping each
 * result as the next module's input. Errors travel up as exceptions and leave run as plain
 * numbers, while two atomic flags carry a cancel in from another thread.
 */
#include "graph/KtlGraph.h"

int32_t KtlGraph::add_filter(KtlModule* module) {
    if (module == nullptr) return ERR_MODULE_INVALID;
    module->setCallback(this, &KtlGraph::moduleCallback);
    m_modules.push_back(module);
    return 0;
}

int32_t KtlGraph::run(uint32_t) {
    if (m_modules.empty()) return ERR_MODULE_INVALID;
    // Nothing here clears the cancelled flag, so a cancelled graph refuses each later run, even
    // after clear.
    if (m_bCancelled.load()) {
        m_bRunning.store(false);
        return ERR_CANCELED;
    }
    m_bRunning.store(true);
    int32_t result = 0;
    try {
        // A cancel between the check above and setting the flag is still seen here.
        while (m_bRunning.load() && !m_bCancelled.load()) {
            m_nCursor = 0;
            m_pCurrent = m_modules[0];
            m_pCurrentData = (*m_pCurrent)(nullptr);
            // This stops only the outer loop; the inner one still runs, so the later modules can
            // finish their work.
            if (m_pCurrentData == nullptr) m_bRunning.store(false);
            for (m_nCursor = 1; m_nCursor < m_modules.size(); ++m_nCursor) {
                m_pCurrent = m_modules[m_nCursor];
                m_pCurrentData = (*m_pCurrent)(m_pCurrentData);
            }
        }
    } catch (KtlError e) {
        result = e;
    } catch (long e) {
        // A module written to throw a wider integer: the same error numbers.
        result = static_cast<int32_t>(e);
    }
    m_bRunning.store(false);
    m_pCurrent = nullptr;
    m_pCurrentData = nullptr;
    // A module's error takes precedence over a cancel.
    if (result != 0) return result;
    return m_bCancelled.load() ? ERR_CANCELED : 0;
}

void KtlGraph::cancel() {
    m_bCancelled.store(true);
    m_bRunning.store(false);
}

void KtlGraph::clear() {
    m_modules.clear();
    m_nCursor = 0;
    m_pCurrent = nullptr;
    m_pCurrentData = nullptr;
}

int KtlGraph::moduleCallback(void* graph, uint64_t valueA, int32_t code, uint64_t valueB, uint64_t valueC) {
    KtlGraph* g = static_cast<KtlGraph*>(graph);
    if (g == nullptr || g->m_pOwnerCallback == nullptr) return 0;
    return g->m_pOwnerCallback(g->m_pOwnerData, valueA, code, valueB, valueC);
}
