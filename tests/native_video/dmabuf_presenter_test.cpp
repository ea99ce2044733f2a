// The dma-buf frame path on the GUI thread, against a scripted GPU: the import cache, the
// external-image program, the pending and presented slots, fences and their outcomes.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <set>

#include "native_video/dmabuf_presenter.hpp"
#include "native_video/surface_records.hpp"

namespace mirrowdale::native_video {
namespace {

// Hands out names and handles, records what is alive, and answers what the test scripts.
class ScriptedGpu final : public GpuApi {
public:
    // Arbitrary non-null handles. A test replaces the context with handle(3) to stand for an area
    // realised again, or sets either one to null to stand for a missing EGL binding.
    EglHandle display = handle(1), context = handle(2);
    std::set<std::string> missing;
    // Each switch makes one call fail and stays on until the test resets it, so a test that goes
    // on to good frames has to clear it first.
    bool refuse_image = false, fail_destroy = false, null_fence = false, refuse_link = false;
    // A queued error goes to the next gl_error() call, whichever step makes it, so when a test
    // fills the queue decides which step is blamed.
    std::deque<std::uint32_t> gl_errors;  // answered by gl_error() in turn, then 0
    // Taken one per client_wait_sync(). Once the queue is empty every wait reports an already
    // signalled fence, so an unscripted frame completes on its first poll.
    std::deque<std::uint32_t> fence_answers;
    // Reading this does not reset it, so the same code appears in every EGL failure text.
    std::uint32_t egl_code = 0x3003;

    // What is alive now: creating inserts and deleting erases. A leak shows as an entry left over,
    // and a double delete as an erase that finds nothing.
    std::set<EglHandle> images;
    std::set<std::uint32_t> textures, programs, buffers, shaders;
    std::set<GlSync> fences;
    // Running totals that are not reduced by deletes. They tell a reused image or program from one
    // that was destroyed and made again, which the live sets cannot show.
    int images_created = 0, programs_built = 0, draws = 0, finishes = 0;
    std::vector<std::string> clears;
    EglHandle last_target = nullptr;

    static EglHandle handle(std::uintptr_t v) { return reinterpret_cast<EglHandle>(v); }

    EglHandle current_display() override { return display; }
    EglHandle current_context() override { return context; }
    bool has_entry_point(const char* name) override { return !missing.contains(name); }
    // Checks that the attribute list opens with 0x3057, then returns a new handle. A refusal comes
    // before the counter, so images_created counts successes only.
    EglHandle create_image(EglHandle, const std::int32_t* attributes) override {
        if (refuse_image) return nullptr;
        EXPECT_EQ(attributes[0], 0x3057);
        ++images_created;
        EglHandle image = handle(0x1000 + next_++);
        images.insert(image);
        return image;
    }
    // The image leaves the live set even when fail_destroy is on, so the test can see the error
    // text without the image also counting as a leak.
    bool destroy_image(EglHandle, EglHandle image) override {
        EXPECT_TRUE(images.erase(image)) << "image destroyed twice";
        return !fail_destroy;
    }
    std::uint32_t egl_error() override { return egl_code; }
    std::uint32_t gl_error() override {
        if (gl_errors.empty()) return 0;
        auto e = gl_errors.front();
        gl_errors.pop_front();
        return e;
    }
    // A compiled shader stays in the live set until link_program() or delete_shader() takes it
    // out.
    std::expected<std::uint32_t, std::string> compile_shader(std::uint32_t, const std::string& source) override {
        EXPECT_FALSE(source.empty());
        shaders.insert(++next_);
        return next_;
    }
    // Both shaders are consumed before the refusal is checked, so a refused link leaves no shaders
    // behind and adds nothing to programs_built.
    std::expected<std::uint32_t, std::string> link_program(std::uint32_t v, std::uint32_t f) override {
        shaders.erase(v), shaders.erase(f);
        if (refuse_link) return std::unexpected(std::string("no main"));
        ++programs_built;
        programs.insert(++next_);
        return next_;
    }
    void delete_shader(std::uint32_t s) override { shaders.erase(s); }
    void delete_program(std::uint32_t p) override { EXPECT_TRUE(programs.erase(p)); }
    std::uint32_t create_quad_buffer() override {
        buffers.insert(++next_);
        return next_;
    }
    void delete_buffer(std::uint32_t b) override { EXPECT_TRUE(buffers.erase(b)); }
    std::int32_t attribute_location(std::uint32_t, const char*) override { return 0; }
    void prepare_program(std::uint32_t, std::uint32_t, std::uint32_t) override {}
    std::uint32_t create_external_texture() override {
        textures.insert(++next_);
        return next_;
    }
    // Name 0 is not in the set, so an unbinding call would fail this expectation just as a deleted
    // texture would.
    void bind_external_texture(std::uint32_t t) override { EXPECT_TRUE(textures.contains(t)); }
    void image_target_texture(EglHandle image) override { last_target = image; }
    void delete_texture(std::uint32_t t) override { EXPECT_TRUE(textures.erase(t)) << "texture " << t; }
    void clear(float r, float g, float b, float) override { clears.push_back(fmt_colour(r, g, b)); }
    // The target rectangle must keep at least one pixel in both directions, whatever the scaling
    // works out to.
    void draw_quad(std::uint32_t, std::uint32_t, std::uint32_t, std::int32_t, std::int32_t, std::int32_t w,
                   std::int32_t h, std::array<float, 4>, std::uint8_t) override {
        EXPECT_GE(w, 1);
        EXPECT_GE(h, 1);
        ++draws;
    }
    GlSync fence_sync() override {
        if (null_fence) return nullptr;
        GlSync f = handle(0x9000 + next_++);
        fences.insert(f);
        return f;
    }
    // Waiting on a deleted or unknown fence is a test failure, so the presenter must not poll a
    // fence it has already released.
    std::uint32_t client_wait_sync(GlSync f) override {
        EXPECT_TRUE(fences.contains(f));
        if (fence_answers.empty()) return kGlAlreadySignaled;
        auto a = fence_answers.front();
        fence_answers.pop_front();
        return a;
    }
    void delete_sync(GlSync f) override { EXPECT_TRUE(fences.erase(f)); }
    void flush() override {}
    void finish() override { ++finishes; }

    // Cuts each channel to whole hundredths so colours can be compared as text: 0.165 times 100 is
    // 16.5, which becomes "16".
    static std::string fmt_colour(float r, float g, float b) {
        return std::to_string(static_cast<int>(r * 100)) + "," + std::to_string(static_cast<int>(g * 100)) + "," +
               std::to_string(static_cast<int>(b * 100));
    }

private:
    // One counter serves every kind of object, so no two share a number and deleting a texture as
    // a buffer is caught. Names start at 101, because they use the incremented value.
    std::uint32_t next_ = 100;
};

// Describes a 64×64 NV12 picture in a single 8192-byte object. Luma takes 64 × 64 = 4096 bytes
// from offset 0. Chroma starts right there, with 32 rows of 32 two-byte samples at pitch 64, and
// ends at 6144, inside the object.
SurfaceDescriptor nv12(std::uint64_t generation, std::uint32_t buffer_id, bool reusable) {
    SurfaceDescriptor d;
    d.generation = generation, d.buffer_id = buffer_id, d.width = 64, d.height = 64;
    d.handle_kind = SurfaceHandleKind::DmaBuf;
    d.reusable_dmabuf = reusable;
    d.producer_drm_node = "/dev/dri/renderD128";
    // Pitch and offset of the two planes. These must agree with the layers of the layout below,
    // which state the same numbers again.
    d.planes = {{64, 0}, {64, 4096}};
    d.dmabuf = DmabufLayout{{{8192, kNoModifier}},
                            {{kFourccR8, 64, 64, {{0, 64, 0}}}, {kFourccGR88, 32, 32, {{0, 64, 4096}}}}};
    return d;
}

// A memory object standing in for the dma-buf: its duplicates share (device, inode).
struct Buffer {
    // Owns the original descriptor for the whole test. Frames carry duplicates, so a job may close
    // its own without ending the object.
    UniqueFd fd{::memfd_create("nv12", MFD_CLOEXEC)};
    UniqueFd dup() const { return UniqueFd(::dup(fd.get())); }
};

// Keeps the two ends of one frame apart: the job is moved into the presenter, while the receiver
// stays with the test to read the answer.
struct Frame {
    DmabufPresentJob job;
    ReplyReceiver outcome;
};
// Puts the same generation in the job and in its descriptor. Whether the frame is stale then
// depends only on the current generation passed to present().
Frame frame(const Buffer& b, std::uint64_t generation, std::uint32_t id, bool reusable) {
    auto [tx, rx] = Channel<Reply>::make();
    DmabufPresentJob job;
    job.reply = tx;
    job.descriptor = nv12(generation, id, reusable);
    job.fds.push_back(b.dup());
    job.generation = generation;
    return {std::move(job), std::move(rx)};
}
// "" for success, the text for an error, "none" while nothing was answered.
std::string outcome(ReplyReceiver& rx) {
    // Does not wait. Any status other than Value gives "none", so this cannot tell an unanswered
    // frame from a closed channel.
    auto [status, value] = rx.try_recv();
    if (status != Channel<Reply>::Status::Value) return "none";
    return *value ? "" : value->error();
}

// Joins a presenter to the scripted GPU. The callbacks only count, so no render or poll happens by
// itself and each test sets the order by calling render() and poll_fence(). The GPU is declared
// first because members are destroyed in reverse: it has to outlive the presenter that was given
// it.
struct Fixture {
    ScriptedGpu gpu;
    int renders_queued = 0, polls_started = 0, reveals = 0;
    DmabufPresenter presenter{gpu, {[this] { ++renders_queued; }, [this] { ++polls_started; }, [this] { ++reveals; }}};
    // The counters are global and outlast a test. A generation that no test uses makes the first
    // presented frame start them again from zero.
    Fixture() { dmabuf_presentation_counters.generation = ~0ull; }
    // Moves the job away, so a Frame can be presented once; its receiver stays usable.
    void present(Frame& f, std::uint64_t current) { presenter.present(std::move(f.job), current, true, true); }
    void render() { presenter.render(640, 360, 1.0, "fit"); }
    // Covers every kind of object the scripted GPU hands out, shaders included, so it holds only
    // after the program has been released as well as the frames.
    bool nothing_alive() const {
        return gpu.images.empty() && gpu.textures.empty() && gpu.fences.empty() && gpu.programs.empty() &&
               gpu.buffers.empty() && gpu.shaders.empty();
    }
};

// Follows two frames through both slots. present() stores a frame and asks for a render, render()
// draws it and sets a fence, and poll_fence() answers once the fence has signalled.
TEST(DmabufPresenter, AnswersOnlyOnceTheFenceSignalled) {
    Fixture fx;
    Buffer b;
    auto f = frame(b, 4, 1, false);
    fx.present(f, 4);
    EXPECT_EQ(fx.renders_queued, 1);
    EXPECT_EQ(dmabuf_presentation_counters.accepted, 1u);
    fx.render();
    EXPECT_EQ(fx.polls_started, 1);
    EXPECT_EQ(fx.gpu.clears, std::vector<std::string>{"0,0,0"});  // black letterbox
    // Two timeouts keep the next two polls returning true, which means poll again. The third poll
    // finds the queue empty and sees a signalled fence.
    fx.gpu.fence_answers = {kGlTimeoutExpired, kGlTimeoutExpired};
    EXPECT_TRUE(fx.presenter.poll_fence(std::nullopt));
    EXPECT_TRUE(fx.presenter.poll_fence(std::nullopt));
    EXPECT_EQ(outcome(f.outcome), "none");

    // A frame that arrives meanwhile waits; a render while one is presented draws nothing.
    auto g = frame(b, 4, 1, false);
    // Queues the second render request. The render that follows must leave this frame pending,
    // because the first still waits for its fence.
    fx.present(g, 4);
    fx.render();
    EXPECT_EQ(fx.gpu.draws, 1);
    EXPECT_FALSE(fx.presenter.poll_fence(std::nullopt));
    EXPECT_EQ(outcome(f.outcome), "");
    // Two requests came from the two present() calls. Without the third, the waiting frame would
    // stay in its slot with nothing to draw it.
    EXPECT_EQ(fx.renders_queued, 3);  // the poll asked for the pending frame's render
    fx.render();
    EXPECT_FALSE(fx.presenter.poll_fence(std::nullopt));
    EXPECT_EQ(outcome(g.outcome), "");
    EXPECT_EQ(dmabuf_presentation_counters.draw_completed, 2u);
    EXPECT_EQ(dmabuf_presentation_counters.submitted, 2u);
    // One-off images and their textures go once the GPU is done.
    EXPECT_TRUE(fx.gpu.images.empty() && fx.gpu.textures.empty() && fx.gpu.fences.empty());
}

// Takes one presenter through a series of failures. After each one the next frame must still be
// accepted, so a failure that left a slot occupied or an object alive would show in a later step.
TEST(DmabufPresenter, StaleReplacedAndFailedFrames) {
    Fixture fx;
    Buffer b;
    // Generation 7 against a current 8: the frame is answered at once and does not enter the
    // pending slot.
    auto stale = frame(b, 7, 1, false);
    fx.present(stale, 8);
    EXPECT_EQ(outcome(stale.outcome), "discarded stale DMA-BUF generation 7");
    EXPECT_FALSE(fx.presenter.has_pending());

    // There is one pending slot, so presenting the second frame pushes out the first, which must
    // be answered and counted as dropped rather than lost in silence.
    auto first = frame(b, 8, 1, false), second = frame(b, 8, 1, false);
    fx.present(first, 8);
    fx.present(second, 8);
    EXPECT_EQ(outcome(first.outcome), "DMA-BUF frame was replaced before GTK render");
    EXPECT_EQ(dmabuf_presentation_counters.dropped, 1u);

    // The driver refuses the image: that frame fails, the next one draws.
    fx.gpu.refuse_image = true;
    fx.render();
    EXPECT_EQ(outcome(second.outcome), "eglCreateImageKHR(NV12) failed with EGL error 0x3003");
    EXPECT_EQ(dmabuf_presentation_counters.dropped, 2u);
    fx.gpu.refuse_image = false;
    auto third = frame(b, 8, 1, false);
    fx.present(third, 8);
    fx.render();
    EXPECT_FALSE(fx.presenter.poll_fence(std::nullopt));
    EXPECT_EQ(outcome(third.outcome), "");

    // A draw error on a one-off image whose destroy also fails: both texts, joined.
    auto fourth = frame(b, 8, 1, false);
    fx.present(fourth, 8);
    // One error for one read. The fence succeeds here, so the error is put down to the draw, and
    // the fence already made has to be deleted too.
    fx.gpu.gl_errors = {0x502};
    fx.gpu.fail_destroy = true;
    fx.render();
    EXPECT_EQ(outcome(fourth.outcome),
              "external NV12 shader draw failed with GL error 0x502; eglDestroyImageKHR also failed with EGL error "
              "0x3003");
    // Reset at once, since the frames that follow are one-off as well and would get the destroy
    // error added to their texts.
    fx.gpu.fail_destroy = false;

    auto fifth = frame(b, 8, 1, false);
    fx.present(fifth, 8);
    // With the same kind of single queued error as above, the text now blames the fence. The
    // presenter therefore looks at the fence result before it reads an error for the draw.
    fx.gpu.null_fence = true;
    fx.gpu.gl_errors = {0x505};
    fx.render();
    EXPECT_EQ(outcome(fifth.outcome), "glFenceSync failed with GL error 0x505");
    fx.gpu.null_fence = false;

    auto sixth = frame(b, 8, 1, false);
    fx.present(sixth, 8);
    fx.render();
    // Scripted after render() on purpose: queued earlier, the GL error would be taken by the draw
    // check and not by the failed wait.
    fx.gpu.fence_answers = {kGlWaitFailed};
    fx.gpu.gl_errors = {0x500};
    EXPECT_FALSE(fx.presenter.poll_fence(std::nullopt));
    EXPECT_EQ(outcome(sixth.outcome), "GPU fence wait failed with GL error 0x500");

    auto seventh = frame(b, 8, 1, false);
    fx.present(seventh, 8);
    fx.render();
    // Passing a reason ends the wait as a failure. The scripted fence would have reported itself
    // signalled, so the reason takes precedence over the fence.
    EXPECT_FALSE(fx.presenter.poll_fence(std::string("context lost")));
    EXPECT_EQ(outcome(seventh.outcome), "GTK GLArea became unavailable while waiting for GPU completion: context lost");

    // A new descriptor generation starts the counts again.
    auto next = frame(b, 9, 1, false);
    fx.present(next, 9);
    EXPECT_EQ(dmabuf_presentation_counters.accepted, 1u);
    EXPECT_EQ(dmabuf_presentation_counters.dropped, 0u);
    // Hiding answers the pending frame with an error and, as nothing is waiting on the GPU,
    // releases the program and buffer too.
    fx.presenter.viewport_hidden();
    EXPECT_EQ(outcome(next.outcome), "DMA-BUF frame discarded because the native viewport was hidden");
    EXPECT_TRUE(fx.nothing_alive());
}

// With no frame to show, the area is cleared to its own colour, not to the black used around a
// picture, and nothing is drawn.
TEST(DmabufPresenter, EmptyRenderClearsDarkBlueAndAnswersNothing) {
    Fixture fx;
    fx.render();
    EXPECT_EQ(fx.gpu.clears, std::vector<std::string>{"2,8,16"});
    EXPECT_EQ(fx.gpu.draws, 0);
}

// In this mode render() blocks in finish() and answers the frame itself, so there is no fence to
// make and no poll to start.
TEST(DmabufPresenter, ContextsWithoutFencesFinishBeforeAnswering) {
    Fixture fx;
    fx.presenter.set_completion(Completion::Finish);
    Buffer b;
    auto f = frame(b, 3, 1, false);
    fx.present(f, 3);
    fx.render();
    EXPECT_EQ(fx.gpu.finishes, 1);
    EXPECT_EQ(fx.polls_started, 0);
    EXPECT_TRUE(fx.gpu.fences.empty());
    EXPECT_EQ(outcome(f.outcome), "");
}

// Checks what makes a cached image reusable: the same object, the same generation and the same
// context. A change in any of them has to cause a new import.
TEST(DmabufImporter, ReusableBuffersShareOneImageUntilTheCacheOverflows) {
    Fixture fx;
    // Seven separate objects, one more than the six images the cache is shown to hold below.
    std::vector<Buffer> buffers(7);
    // Takes one frame all the way to its answer. The frame's generation is also passed as the
    // current one, so no frame here is stale.
    auto draw = [&](const Buffer& b, std::uint64_t generation, std::uint32_t id, bool reusable = true) {
        auto f = frame(b, generation, id, reusable);
        fx.present(f, generation);
        fx.render();
        EXPECT_FALSE(fx.presenter.poll_fence(std::nullopt));
        return outcome(f.outcome);
    };
    EXPECT_EQ(draw(buffers[0], 5, 0), "");
    EXPECT_EQ(draw(buffers[0], 5, 0), "");  // a new duplicate of the same object: same image
    EXPECT_EQ(fx.gpu.images_created, 1);
    EXPECT_EQ(fx.presenter.importer().cached_images(), 1u);
    EXPECT_EQ(fx.gpu.programs_built, 1);
    // The image of generation 5 stays cached beside the new one, which is why the count below is
    // 2.
    EXPECT_EQ(draw(buffers[0], 6, 0), "");  // a new generation: a new image
    EXPECT_EQ(fx.gpu.images_created, 2);
    EXPECT_EQ(draw(buffers[1], 6, 9, false), "");  // one-off: never cached
    EXPECT_EQ(fx.presenter.importer().cached_images(), 2u);
    // Four more buffers bring the cache from 2 to 6 images, its full size.
    for (std::uint32_t i = 2; i < 6; ++i) EXPECT_EQ(draw(buffers[i], 6, i), "");
    EXPECT_EQ(fx.presenter.importer().cached_images(), 6u);
    EXPECT_EQ(draw(buffers[6], 6, 6), "");  // the seventh empties the cache whole
    EXPECT_EQ(fx.presenter.importer().cached_images(), 1u);
    // The live sets show that the emptied entries were really destroyed, not just forgotten by the
    // cache.
    EXPECT_EQ(fx.gpu.images.size(), 1u);
    EXPECT_EQ(fx.gpu.textures.size(), 1u);

    // The area realised again in a new context: program rebuilt, buffer imported again.
    fx.gpu.context = ScriptedGpu::handle(3);
    // Same buffer, id and generation as the last draw, so only the changed context can explain the
    // extra import.
    const int before = fx.gpu.images_created;
    EXPECT_EQ(draw(buffers[6], 6, 6), "");
    EXPECT_EQ(fx.gpu.programs_built, 2);
    EXPECT_EQ(fx.gpu.images_created, before + 1);

    fx.presenter.viewport_hidden();  // nothing presented: resources go at once
    // Names from the old context are not deleted through the new one, so the scripted GPU still
    // lists them. Images, fences and shaders are left alone here, so nothing_alive() still checks
    // that those were released.
    fx.gpu.textures.clear(), fx.gpu.programs.clear(), fx.gpu.buffers.clear();  // those of the lost context
    EXPECT_TRUE(fx.nothing_alive());
}

// Every set-up failure must reach the frame as its answer and leave no objects behind.
TEST(DmabufImporter, EntryPointsAndProgramFailures) {
    Fixture fx;
    Buffer b;
    // Needs no poll, because these failures are answered inside render(), before a fence exists.
    auto text = [&] {
        auto f = frame(b, 2, 1, false);
        fx.present(f, 2);
        fx.render();
        return outcome(f.outcome);
    };
    fx.gpu.missing = {"glEGLImageTargetTexture2DOES"};
    EXPECT_EQ(text(), "\"glEGLImageTargetTexture2DOES\" is unavailable in the GTK EGL context");
    EXPECT_EQ(text(), "\"glEGLImageTargetTexture2DOES\" is unavailable in the GTK EGL context");
    // Linking succeeded both times and the entry points are checked after it, so the count rises
    // although the program is then thrown away. A failed set-up is not remembered: the next frame
    // tries again.
    EXPECT_EQ(fx.gpu.programs_built, 2);  // rebuilt (and refused) for every frame
    EXPECT_TRUE(fx.gpu.programs.empty() && fx.gpu.buffers.empty());
    fx.gpu.missing = {"eglDestroyImageKHR"};
    EXPECT_EQ(text(), "\"eglDestroyImageKHR\" is unavailable in the GTK EGL context");
    fx.gpu.missing.clear();
    fx.gpu.refuse_link = true;
    EXPECT_EQ(text(), "external-image shader link failed: no main");
    fx.gpu.refuse_link = false;
    fx.gpu.display = nullptr;
    EXPECT_EQ(text(), "GTK GLArea has no current EGL display");
    // The display is restored first, so the missing context alone causes the next text.
    fx.gpu.display = ScriptedGpu::handle(1), fx.gpu.context = nullptr;
    EXPECT_EQ(text(), "GTK GLArea has no current EGL context");
    EXPECT_TRUE(fx.nothing_alive());

    // Compares the start of the text only, since the rest comes from the system's description of
    // the error. Searching backwards from position 0 is a starts-with test.
    EXPECT_EQ(identify_reusable_dmabuf({-1}).error().rfind("failed to identify reusable DMA-BUF object: ", 0), 0u);
}

}  // namespace
}  // namespace mirrowdale::native_video
