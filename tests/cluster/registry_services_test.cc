/*
 * Checks the resolver, time source, metrics sink and volume registry doubles from the client's
 * side of a real connection: a test sets what a double should answer, sends a hand-framed request
 * through a raw client and inspects the header and message that come back. The fixture covers the
 * three services with one answer per request, numbering its calls and reading each answer before
 * the next request goes out. The volume registry test works without the fixture, because its
 * stream keeps one call open while others run and answers must be matched by call id. What the
 * doubles recorded is checked after the answers are in.
 */
#include "tests/cluster/registry_services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/cluster/metadata_service.h"
#include "tests/cluster/test_records.h"

namespace velmora::testcluster {
namespace {

// Member order matters: the services take a pointer to server_ and client_ reads its endpoint, so
// the server is constructed first and destroyed last. GoogleTest builds a new fixture for each
// test, so call ids and recorded requests start afresh.
class RegistryServicesTest : public ::testing::Test {
 protected:
  // One call on the client's connection; the answer's header and message.
  ReadResponse Call(uint32_t interface_id, uint32_t proc_id,
                    const google::protobuf::MessageLite& request) {
    // The id is raised before use, so the first call goes out as 1, and call_id_ still holds the
    // sent id when the answer is compared with it.
    client_.Send(HandFramedRequest(RequestHeaderFor(++call_id_, interface_id, proc_id),
                                   request.SerializeAsString()));
    ReadResponse response;
    ReadOneResponse(client_, &response);
    EXPECT_EQ(response.header.call_id(), call_id_);
    return response;
  }

  RpcServer server_;
  ResolverService resolver_{&server_};
  TimeSourceService time_source_{&server_};
  MetricsSinkService metrics_sink_{&server_};
  RawClient client_{server_.endpoint().address, server_.endpoint().port};
  uint32_t call_id_ = 0;
};

TEST_F(RegistryServicesTest, ResolverAnswersEndpointsNoEntityAndErrors) {
  resolver::QosSettings qos;
  qos.set_ib_traffic_class(1);
  qos.set_ib_service_level(2);
  qos.set_roce_dscp(3);
  // The two endpoints differ in port, encryption, connection type and QoS, so a mixed-up order or
  // a dropped field shows in the checks below.
  resolver_.SetEndpoints("volume:a", {MakeNetworkEndpoint({"127.0.0.2", 4000}, true),
                                      MakeNetworkEndpoint({"127.0.0.3", 4001}, false,
                                                          resolver::RDMA, qos)});
  resolver_.SetEndpoints("volume:empty", {});
  resolver_.SetNoEntity("volume:gone");

  resolver::ResolveTargetRequest request;
  request.set_target("volume:a");
  request.set_resolve_for_client(true);
  resolver::ResolveTargetResponse answer;
  ASSERT_TRUE(answer.ParseFromString(Call(12001, 1, request).message));
  EXPECT_EQ(answer.result(), resolver::RESOLVED);
  ASSERT_EQ(answer.address_size(), 2);
  EXPECT_EQ(answer.address(0).ip(), "127.0.0.2");
  EXPECT_EQ(answer.address(0).port(), 4000);
  EXPECT_TRUE(answer.address(0).encrypt_traffic());
  EXPECT_EQ(answer.address(1).connection_type(), resolver::RDMA);
  EXPECT_EQ(answer.address(1).qos_settings().roce_dscp(), 3);

  struct Case {
    std::string target;
    resolver::ResolveTargetResult result;
  };
  // A target set with an empty endpoint list still counts as resolved, while one never set answers
  // like one explicitly marked as having no entity.
  for (const Case& c : {Case{"volume:empty", resolver::RESOLVED},
                        Case{"volume:gone", resolver::NO_ENTITY},
                        Case{"volume:never-set", resolver::NO_ENTITY}}) {
    SCOPED_TRACE(c.target);
    request.set_target(c.target);
    // ParseFromString clears the message first, so the two addresses of "volume:a" cannot linger
    // in the reused answer.
    ASSERT_TRUE(answer.ParseFromString(Call(12001, 1, request).message));
    EXPECT_EQ(answer.result(), c.result);
    EXPECT_EQ(answer.address_size(), 0);
  }
  // One call for "volume:a" and three from the loop make 4.
  ASSERT_EQ(resolver_.requests().size(), 4u);
  EXPECT_TRUE(resolver_.requests()[0].resolve_for_client());

  // The error overrides the answer by target, and it travels in the response header rather than in
  // the message.
  resolver_.SetError(ErrorReply{.error_type = pbrpc::REDIRECT, .redirect_target = "registry:2"});
  const ReadResponse failed = Call(12001, 1, request);
  ASSERT_TRUE(failed.header.has_error_response());
  EXPECT_EQ(failed.header.error_response().redirect_target(), "registry:2");
}

TEST_F(RegistryServicesTest, ResolverBatchLeavesOutWhatItIsTold) {
  resolver_.SetEndpoints("a", {MakeNetworkEndpoint({"127.0.0.1", 1})});
  resolver_.SetEndpoints("b", {MakeNetworkEndpoint({"127.0.0.1", 2})});
  resolver_.LeaveOutOfBatches("b");
  resolver::ResolveTargetBatchRequest request;
  for (const char* target : {"a", "b", "c"}) request.add_target(target);
  resolver::ResolveTargetBatchResponse answer;
  ASSERT_TRUE(answer.ParseFromString(Call(12001, 2, request).message));
  // Three targets go in and two come out: "b" is missing although it has endpoints, while the
  // unknown "c" keeps its entry with NO_ENTITY. Leaving a target out is thus distinct from not
  // finding it, and "c" moves up to index 1.
  ASSERT_EQ(answer.resolved_target_size(), 2);
  EXPECT_EQ(answer.resolved_target(0).target(), "a");
  EXPECT_EQ(answer.resolved_target(0).endpoints(0).port(), 1);
  EXPECT_EQ(answer.resolved_target(1).target(), "c");
  EXPECT_EQ(answer.resolved_target(1).result(), resolver::NO_ENTITY);
  ASSERT_EQ(resolver_.batch_requests().size(), 1u);
  EXPECT_EQ(resolver_.batch_requests()[0].target_size(), 3);
}

TEST_F(RegistryServicesTest, TimeSourceAnswersTheSetTimeLateOrWithout) {
  dir::GetGlobalTimeRequest request;
  time_source_.SetTimeMs(1700000000123);
  dir::GetGlobalTimeResponse answer;
  ASSERT_TRUE(answer.ParseFromString(Call(11001, 1, request).message));
  EXPECT_EQ(answer.time_in_milliseconds(), 1700000000123);

  const auto delay = std::chrono::milliseconds(120);
  time_source_.SetAnswerDelay(delay);
  // The clock starts before the request is sent, so the measured span includes the whole delay.
  // Only the lower bound is checked, as a busy machine may add any amount on top.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(answer.ParseFromString(Call(11001, 1, request).message));
  EXPECT_GE(std::chrono::steady_clock::now() - start, delay);
  time_source_.SetAnswerDelay(std::chrono::milliseconds(0));

  time_source_.SetOmitTime(true);
  ASSERT_TRUE(answer.ParseFromString(Call(11001, 1, request).message));
  // Presence is tested, not the value: an unset field would read as 0, which a server could also
  // have sent.
  EXPECT_FALSE(answer.has_time_in_milliseconds());

  time_source_.SetError(ErrorReply{.error_type = pbrpc::INTERNAL_SERVER_ERROR});
  EXPECT_TRUE(Call(11001, 1, request).header.has_error_response());
  // The plain, delayed, time-less and failed calls make 4, so a call answered with an error is
  // counted too.
  EXPECT_EQ(time_source_.calls(), 4u);
  // The empty request's message section is its checksum record alone.
  EXPECT_EQ(server_.requests()[0].message, "");
}

TEST_F(RegistryServicesTest, MetricsSinkKeepsPushesAndAnswersAsSet) {
  metrics::PushRequest push;
  push.add_qualifier("client-uuid=u");
  push.add_description()->set_name("/metrics/global_now_millis");
  push.add_stream()->set_name("/metrics/global_now_millis");
  metrics::PushResponse answer;
  ASSERT_TRUE(answer.ParseFromString(Call(51001, 1, push).message));
  EXPECT_FALSE(answer.has_next_push_in_seconds());
  EXPECT_EQ(answer.request_metric_size(), 0);

  metrics_sink_.SetNextPushInSeconds(60);
  // The repeated "/a" is deliberate: three names must come back, in order and without merging
  // duplicates.
  metrics_sink_.SetRequestedMetrics({"/a", "/b", "/a"});
  ASSERT_TRUE(answer.ParseFromString(Call(51001, 1, push).message));
  EXPECT_EQ(answer.next_push_in_seconds(), 60);
  ASSERT_EQ(answer.request_metric_size(), 3);
  EXPECT_EQ(answer.request_metric(1), "/b");

  metrics_sink_.SetError(ErrorReply{.error_type = pbrpc::AUTH_FAILED});
  EXPECT_EQ(Call(51001, 1, push).header.error_response().error_type(), pbrpc::AUTH_FAILED);
  // The push answered with AUTH_FAILED is kept as well: two successes and one error give 3, and
  // index 2 is the refused one.
  const auto pushes = metrics_sink_.pushes();
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[2].qualifier(0), "client-uuid=u");
  EXPECT_EQ(pushes[2].stream(0).name(), "/metrics/global_now_millis");
}

// The volume list and its stream over a metadata double's volumes, read
// with a raw client.
TEST(VolumeRegistryListTest, ListsATenantsVolumesAndStreamsTheirChanges) {
  RpcServer server;
  VolumeRegistryService registry(&server);
  // The metadata double starts with a volume of its own, whose name equals its uuid and whose
  // tenant is "default-tenant", as the list checks below expect.
  MetadataService metadata("uuid-1");
  metadata.AttachRegistry(&registry);
  metadata.AddVolume(MetadataVolume{.uuid = "uuid-2", .name = "two", .tenant = "other"});
  RawClient client(server.endpoint().address, server.endpoint().port);
  // Call ids are given by hand here, because the answers to the open stream and to later calls
  // share one connection.
  const auto send = [&](uint32_t call_id, uint32_t proc_id, const google::protobuf::MessageLite& request) {
    client.Send(HandFramedRequest(RequestHeaderFor(call_id, VolumeRegistryService::kInterfaceId, proc_id),
                                  request.SerializeAsString()));
  };

  dir::GetVolumeListRequest list_request;
  list_request.set_tenant_domain("default-tenant");
  send(1, VolumeRegistryService::kGetVolumeListProcId, list_request);
  ReadResponse response;
  // A fatal failure inside the helper returns only from the helper; the macro stops the test
  // before a stale response is parsed.
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  dir::GetVolumeListResponse list;
  ASSERT_TRUE(list.ParseFromString(response.message));
  ASSERT_EQ(list.volume_size(), 1);
  EXPECT_EQ(list.volume(0).uuid(), "uuid-1");
  EXPECT_EQ(list.volume(0).name(), "uuid-1");
  EXPECT_EQ(list.volume(0).tenant_name(), "default-tenant");

  dir::StreamVolumeMappingsRequest stream_request;
  // The request carries nothing but this id, and the updates expected are those of the tenant
  // "other" named in its second part.
  stream_request.set_stream_id("volumeList#other#client#7");
  send(2, VolumeRegistryService::kStreamVolumeMappingsProcId, stream_request);
  dir::StreamVolumeMappingsResponse update;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  // An interim answer leaves call 2 open, so later changes arrive under the same call.
  EXPECT_TRUE(response.header.interim_response());
  ASSERT_TRUE(update.ParseFromString(response.message));
  EXPECT_TRUE(update.full_update());
  ASSERT_EQ(update.volume_name_mapping_size(), 1);
  EXPECT_EQ(update.volume_name_mapping(0).name(), "two");

  // Another tenant's volume changes nothing of this stream.
  metadata.AddVolume(MetadataVolume{.uuid = "uuid-3", .name = "three"});
  metadata.RenameVolume("uuid-2", "deux");
  metadata.AddVolume(MetadataVolume{.uuid = "uuid-4", .name = "four", .tenant = "other"});
  metadata.RemoveVolume("uuid-2");
  // Four changes give three updates. A rename arrives as the new name alone, and the removal of
  // "uuid-2" names it "deux", its name by then. Since updates are read in order, finding "deux"
  // first also shows that nothing was sent for "three".
  const std::vector<std::vector<std::pair<std::string, bool>>> expected = {
      {{"deux", false}}, {{"four", false}}, {{"deux", true}}};
  for (const auto& mappings : expected) {
    ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
    EXPECT_TRUE(response.header.interim_response());
    ASSERT_TRUE(update.ParseFromString(response.message));
    EXPECT_FALSE(update.full_update());
    ASSERT_EQ(update.volume_name_mapping_size(), static_cast<int>(mappings.size()));
    for (size_t i = 0; i < mappings.size(); ++i) {
      EXPECT_EQ(update.volume_name_mapping(i).name(), mappings[i].first);
      EXPECT_EQ(update.volume_name_mapping(i).deleted(), mappings[i].second);
    }
  }
  EXPECT_EQ(registry.open_streams(), 1u);

  dir::TerminateStreamVolumeMappingsRequest terminate;
  terminate.set_stream_id("volumeList#other#client#7");
  send(3, VolumeRegistryService::kTerminateStreamVolumeMappingsProcId, terminate);
  // Terminating produces two final answers, one ending the stream's call 2 and one for call 3
  // itself. They are sorted by call id so that the test does not depend on which comes first.
  std::map<uint32_t, ReadResponse> answers;
  for (int i = 0; i < 2; ++i) {
    ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
    answers[response.header.call_id()] = response;
  }
  EXPECT_FALSE(answers[2].header.interim_response());
  EXPECT_FALSE(answers[2].header.has_error_response());
  EXPECT_FALSE(answers[3].header.has_error_response());
  // Read only after both answers are in, since the server handles the termination on its own
  // thread.
  EXPECT_EQ(registry.open_streams(), 0u);
  EXPECT_EQ(registry.terminated_stream_ids(), std::vector<std::string>{"volumeList#other#client#7"});

  registry.SetStreamMode(VolumeRegistryService::StreamMode::kUnsupported);
  send(4, VolumeRegistryService::kStreamVolumeMappingsProcId, stream_request);
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  // The server gives this same error for an unregistered procedure of an interface that has other
  // handlers, so the client sees a registry without streaming.
  EXPECT_EQ(response.header.error_response().error_type(), pbrpc::INVALID_PROC_ID);
}

}  // namespace
}  // namespace velmora::testcluster
