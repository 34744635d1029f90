/* The latency floor of bench/command_latency: a plain libmosquitto subscriber
 * that does nothing with a message but stamp its arrival.
 *
 * It uses the same client library and protocol version as the agent, so the
 * difference between the two is what the agent itself adds between receiving
 * a command and writing the pin, not the cost of a slower client.
 *
 * Usage: floor_subscriber HOST PORT TOPIC COUNT
 * The broker user name and password come from FLOOR_MQTT_USERNAME and
 * FLOOR_MQTT_PASSWORD (kept off the command line, where ps shows them).
 *
 * Output on stdout, one line each, flushed at once:
 *   ready                  after the broker acknowledged the subscription
 *   <t_us> <seq>           per message: CLOCK_MONOTONIC µs at arrival and the
 *                          integer after "seq": (-1 when the payload has none)
 * It exits 0 after COUNT messages or on SIGTERM/SIGINT, 2 on bad arguments,
 * 1 when the broker cannot be reached, refuses the login or the subscription.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t stop_requested;

struct state {
    const char *topic;
    long wanted;   /* messages after which to stop */
    long received;
    int failed;    /* login or subscription refused */
};

static void on_signal(int sig)
{
    (void)sig;
    stop_requested = 1;
}

static int64_t monotonic_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* The integer after the first "seq": in the payload, or -1. The benchmark
 * writes it at the top level of compact JSON; a full parser would only add
 * to the time being measured. */
static long find_seq(const char *payload, size_t len)
{
    static const char key[] = "\"seq\":";
    const char *p = memmem(payload, len, key, sizeof key - 1);
    if (p == NULL)
        return -1;
    const char *end = payload + len;
    p += sizeof key - 1;
    while (p < end && (*p == ' ' || *p == '\t'))
        p++;
    int negative = 0;
    if (p < end && *p == '-') {
        negative = 1;
        p++;
    }
    if (p >= end || *p < '0' || *p > '9')
        return -1;
    long value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++)
        value = value * 10 + (*p - '0');
    return negative ? -value : value;
}

static void on_connect(struct mosquitto *mosq, void *obj, int rc, int flags, const mosquitto_property *props)
{
    struct state *st = obj;
    (void)flags;
    (void)props;
    if (rc != 0) {
        fprintf(stderr, "floor_subscriber: connection refused: %s\n", mosquitto_reason_string(rc));
        st->failed = 1;
        mosquitto_disconnect(mosq);
        return;
    }
    rc = mosquitto_subscribe_v5(mosq, NULL, st->topic, 0, 0, NULL);
    if (rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "floor_subscriber: subscribe: %s\n", mosquitto_strerror(rc));
        st->failed = 1;
        mosquitto_disconnect(mosq);
    }
}

static void on_subscribe(struct mosquitto *mosq, void *obj, int mid, int qos_count, const int *granted,
                         const mosquitto_property *props)
{
    struct state *st = obj;
    (void)mid;
    (void)props;
    /* A v5 broker reports a refused subscription as a reason code >= 0x80. */
    if (qos_count < 1 || granted[0] >= 0x80) {
        fprintf(stderr, "floor_subscriber: subscription to %s refused\n", st->topic);
        st->failed = 1;
        mosquitto_disconnect(mosq);
        return;
    }
    fputs("ready\n", stdout);
    fflush(stdout);
}

static void on_message(struct mosquitto *mosq, void *obj, const struct mosquitto_message *msg,
                       const mosquitto_property *props)
{
    /* The stamp comes first: everything after it is this program's own cost. */
    int64_t t_us = monotonic_us();
    struct state *st = obj;
    (void)props;
    long seq = find_seq(msg->payload, (size_t)msg->payloadlen);
    printf("%" PRId64 " %ld\n", t_us, seq);
    fflush(stdout);
    if (++st->received >= st->wanted)
        mosquitto_disconnect(mosq);
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s HOST PORT TOPIC COUNT\n", argv[0]);
        return 2;
    }
    char *end;
    long port = strtol(argv[2], &end, 10);
    if (*end != '\0' || port < 1 || port > 65535) {
        fprintf(stderr, "floor_subscriber: bad port %s\n", argv[2]);
        return 2;
    }
    struct state st = {.topic = argv[3]};
    st.wanted = strtol(argv[4], &end, 10);
    if (*end != '\0' || st.wanted < 1) {
        fprintf(stderr, "floor_subscriber: bad count %s\n", argv[4]);
        return 2;
    }

    /* No SA_RESTART: the signal has to break the network loop's wait so that
     * the flag is seen at once. */
    struct sigaction sa = {.sa_handler = on_signal};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    mosquitto_lib_init();
    struct mosquitto *mosq = mosquitto_new(NULL, true, &st);
    if (mosq == NULL) {
        fprintf(stderr, "floor_subscriber: mosquitto_new: %s\n", strerror(errno));
        return 1;
    }
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    const char *user = getenv("FLOOR_MQTT_USERNAME");
    const char *password = getenv("FLOOR_MQTT_PASSWORD");
    if (user != NULL)
        mosquitto_username_pw_set(mosq, user, password);
    mosquitto_connect_v5_callback_set(mosq, on_connect);
    mosquitto_subscribe_v5_callback_set(mosq, on_subscribe);
    mosquitto_message_v5_callback_set(mosq, on_message);

    int rc = mosquitto_connect(mosq, argv[1], (int)port, 60);
    if (rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "floor_subscriber: connect to %s:%ld: %s\n", argv[1], port,
                rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
        return 1;
    }

    /* The loop's timeout only bounds how late a stop is noticed; a message
     * wakes it at once. Disconnecting (count reached or refusal) ends it
     * with MOSQ_ERR_NO_CONN. */
    int status = 0;
    while (!stop_requested) {
        rc = mosquitto_loop(mosq, 1000, 1);
        if (rc == MOSQ_ERR_NO_CONN || st.failed || st.received >= st.wanted)
            break;
        if (rc == MOSQ_ERR_ERRNO && errno == EINTR)
            continue;
        if (rc != MOSQ_ERR_SUCCESS) {
            fprintf(stderr, "floor_subscriber: connection lost: %s\n",
                    rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
            status = 1;
            break;
        }
    }
    if (st.failed)
        status = 1;
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    return status;
}
