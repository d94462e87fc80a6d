#include "core/app/shared_runtime.hpp"

#include "core/download/chunk_write.hpp"
#include "core/download/download_move.hpp"
#include "core/download/download_verify.hpp"
#include "core/download/password_submission.hpp"

namespace velquin {

namespace asio = boost::asio;

// Each operation below is a chain of steps; a step's error ends it. The lock
// is a local Result<Lock> that every "short step" block takes and drops.

asio::awaitable<Result<SharedRuntime::Lock>> SharedRuntime::lock() {
  auto g = co_await mutex_.lock();
  if (!g) co_return std::unexpected(std::move(g.error()));
  co_return Lock(std::move(*g), &runtime_);
}

asio::awaitable<Result<PreparedShare>> SharedRuntime::prepare_share(std::string path) {
  Result<ShareDraft> draft = fail("");
  {
    auto rt = co_await lock();
    if (!rt) co_return std::unexpected(std::move(rt.error()));
    draft = (*rt)->begin_prepare_share(path);
  }
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  auto seal = [d = std::move(*draft)]() mutable { return seal_share_draft(std::move(d)); };
  auto sealed = co_await run_blocking(pool_, std::move(seal));
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  auto rt = co_await lock();
  if (!rt) co_return std::unexpected(std::move(rt.error()));
  co_return (*rt)->commit_prepared_share(std::move(*sealed));
}

asio::awaitable<Result<FinalizedShare>> SharedRuntime::finalize_share(PreparedShare prepared, SharePool& share_pool,
                                                                      std::stop_token stop) {
  auto finalize = [p = std::move(prepared), &share_pool, stop = std::move(stop)]() mutable {
    return finalize_share_blocking(std::move(p), share_pool, std::move(stop));
  };
  auto finalized = co_await run_blocking(pool_, std::move(finalize));
  co_return finalized;
}

asio::awaitable<Result<PasswordSubmissionResult>> SharedRuntime::submit_download_password(std::int64_t task_id,
                                                                                          std::string password) {
  Result<PasswordCheck> check = fail("");
  {
    auto rt = co_await lock();
    if (!rt) co_return std::unexpected(std::move(rt.error()));
    check = (*rt)->begin_password_submission(task_id);
  }
  if (!check) co_return std::unexpected(std::move(check.error()));
  auto unwrap = [c = std::move(*check), pw = std::move(password)]() mutable {
    PasswordUnwrap u = unwrap_download_password(std::move(c), pw);
    wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(pw.data()), pw.size()));
    return u;
  };
  PasswordUnwrap unwrapped = co_await run_blocking(pool_, std::move(unwrap));
  auto rt = co_await lock();
  if (!rt) co_return std::unexpected(std::move(rt.error()));
  co_return (*rt)->finish_password_submission(unwrapped);
}

asio::awaitable<Result<ChunkWriteResult>> SharedRuntime::write_chunk_to_task(std::int64_t task_id,
                                                                             std::uint64_t chunk_index, Bytes data) {
  co_return co_await write_chunk_bytes(task_id, chunk_index, ByteView(data));
}

asio::awaitable<Result<ChunkWriteResult>> SharedRuntime::write_chunk_to_task(std::int64_t task_id,
                                                                             std::uint64_t chunk_index,
                                                                             p2p::BlockBytes data) {
  co_return co_await write_chunk_bytes(task_id, chunk_index, data.span());
}

asio::awaitable<Result<ChunkWriteResult>> SharedRuntime::write_chunk_bytes(std::int64_t task_id,
                                                                           std::uint64_t chunk_index, ByteView data) {
  Result<ChunkWriteTicket> ticket = fail("");
  {
    auto rt = co_await lock();
    if (!rt) co_return std::unexpected(std::move(rt.error()));
    ticket = (*rt)->begin_chunk_write(task_id, chunk_index, data.size());
  }
  if (!ticket) co_return std::unexpected(std::move(ticket.error()));
  auto write = [&t = *ticket, &data] { return write_chunk_data(t, data); };
  auto written = co_await run_blocking(pool_, std::move(write));
  if (!written) co_return std::unexpected(std::move(written.error()));
  Result<DownloadMoveTicket> move = fail("");
  {
    // The move begins in the same hold as the last chunk's record, so that
    // a chunk arriving in between finds the task "verifying" and writes nothing.
    auto rt = co_await lock();
    if (!rt) co_return std::unexpected(std::move(rt.error()));
    auto recorded = (*rt)->record_chunk_write(*ticket, *written);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    if (!recorded->move_due) co_return recorded->result;
    move = (*rt)->begin_download_move(task_id);
  }
  if (!move) co_return std::unexpected(std::move(move.error()));
  auto moved = co_await finish_move(std::move(*move));
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  moved->chunk_index = chunk_index;
  moved->bytes_written = *written;
  co_return moved;
}

asio::awaitable<Result<ChunkWriteResult>> SharedRuntime::finish_move(DownloadMoveTicket move) {
  auto stage = [&m = move] { return stage_download_move(m); };
  auto staged = co_await run_blocking(pool_, std::move(stage));
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  auto rt = co_await lock();
  if (!rt) co_return std::unexpected(std::move(rt.error()));
  co_return (*rt)->finish_download_move(move, std::move(*staged));
}

asio::awaitable<Result<DownloadVerificationResult>> SharedRuntime::verify_download_task(std::int64_t task_id) {
  Result<VerifyTicket> ticket = fail("");
  {
    auto rt = co_await lock();
    if (!rt) co_return std::unexpected(std::move(rt.error()));
    ticket = (*rt)->begin_verify_download(task_id);
  }
  if (!ticket) co_return std::unexpected(std::move(ticket.error()));
  if (ticket->move_due) {
    Result<DownloadMoveTicket> move = fail("");
    {
      auto rt = co_await lock();
      if (!rt) co_return std::unexpected(std::move(rt.error()));
      move = (*rt)->begin_download_move(task_id);
    }
    if (!move) co_return std::unexpected(std::move(move.error()));
    auto moved = co_await finish_move(std::move(*move));
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    auto rt = co_await lock();
    if (!rt) co_return std::unexpected(std::move(rt.error()));
    ticket = (*rt)->begin_verify_download(task_id);
    if (!ticket) co_return std::unexpected(std::move(ticket.error()));
  }
  auto examine = [&t = *ticket] { return examine_download_file(t); };
  auto facts = co_await run_blocking(pool_, std::move(examine));
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  auto rt = co_await lock();
  if (!rt) co_return std::unexpected(std::move(rt.error()));
  co_return (*rt)->finish_verify_download(*ticket, *facts);
}

}  // namespace velquin
