/*
 * Flattens a selection into a list of steps by walking it depth first. A file becomes one step and
 * adds to the totals; a folder becomes an enter step, the steps of its children and a leave step.
 * A cancel stops the walk but leaves the list well formed, so it can still be followed from start
 * to end.
 */
#include "restore_browser/RestorePlan.h"

#include "foundation/state/EngineState.h"
#include "restore_browser/CMorluxFileItem.h"
#include "restore_browser/CMorluxNSEFolder.h"
#include "restore_browser/NseEngine.h"

#include <QThread>

using namespace platform;

namespace {

// A folder's latest children, up to 10 attempts 100 ms apart.
ItemList listLatest(ListingSession* session, CMorluxNSEFolder& folder)
{
    ItemList children;
    NseEngine* engine = NseEngine::instance();
    if (!engine)
        return children;
    for (int attempt = 0; attempt < 10; ++attempt) {
        children.clear();
        try {
            const bool listed = session ? engine->listChildren(*session, folder.volid(), folder.id(), children, true)
                                        : engine->listChildren(folder.volid(), folder.id(), children, true);
            if (listed)
                break;
        } catch (...) {
        }
        // Children gathered by a failed attempt are dropped, so a partial listing never passes for
        // a whole one. After ten failures the folder counts as empty and the walk goes on.
        children.clear();
        QThread::msleep(100);
    }
    for (const Ref<CNSEItem>& child : children)
        child->setParentFolder(&folder);
    return children;
}

class Planner {
public:
    Planner(ListingSession* session, const std::function<void()>& onItem) : session_(session), onItem_(onItem) {}

    void add(const Ref<CNSEItem>& item, bool selected)
    {
        if (item->isFolder())
            addFolder(item, selected);
        else
            addFile(item, selected);
    }

    RestorePlan plan;

private:
    void addFile(const Ref<CNSEItem>& item, bool selected)
    {
        auto& file = static_cast<CMorluxFileItem&>(*item);
        // A file with no cached version is still counted and restored but adds no bytes, so the
        // byte total can be too low.
        if (NseEngine* engine = NseEngine::instance())
            if (const auto version = engine->cachedVersion(file.volid(), file.fileId()))
                plan.totalBytes += version->imgSize;
        ++plan.totalFiles;
        plan.steps.push_back(RestoreStep{RestoreStep::RestoreFile, item, 0, selected});
    }

    void addFolder(const Ref<CNSEItem>& item, bool selected)
    {
        const size_t enter = plan.steps.size();
        plan.steps.push_back(RestoreStep{RestoreStep::EnterFolder, item, 0, selected});
        for (const Ref<CNSEItem>& child : listLatest(session_, static_cast<CMorluxNSEFolder&>(*item))) {
            // Only the loop ends here. The leave step is still added below, so every enter step
            // keeps its partner even after a cancel.
            if (isTransferBlocked())
                break;
            if (onItem_)
                onItem_();
            add(child, false);
        }
        plan.steps.push_back(RestoreStep{RestoreStep::LeaveFolder, item, 0, selected});
        // The step is reached by index because the vector may have moved while it grew. A first
        // folder with two files gives enter at 0, files at 1 and 2, leave at 3 and an end of 4.
        plan.steps[enter].end = plan.steps.size();
    }

    ListingSession* session_;
    const std::function<void()>& onItem_;
};

}  // namespace

RestorePlan planRestore(ListingSession* session, const Selection& selection, const std::function<void()>& onItem)
{
    Planner planner(session, onItem);
    for (const Ref<CNSEItem>& item : selection) {
        if (isTransferBlocked())
            break;
        if (onItem)
            onItem();
        planner.add(item, true);
    }
    return std::move(planner.plan);
}
