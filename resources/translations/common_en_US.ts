<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>QObject</name>
    <message>
        <source>app_version_vxxx</source>
        <translation>App Version %1</translation>
    </message>
    <message>
        <source>audio_video_calls</source>
        <translation>Group Video Call</translation>
    </message>
    <message>
        <source>bitrate</source>
        <translation>Bitrate</translation>
    </message>
    <message>
        <source>camera</source>
        <translation>Camera</translation>
    </message>
    <message>
        <source>camera_unplugged</source>
        <translation>Camera is unplugged</translation>
    </message>
    <message>
        <source>cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>check_service_agreement_and_privacy_agreement</source>
        <translation>You must agree to the Terms of Service and Privacy Policy first</translation>
    </message>
    <message>
        <source>click_to_sharing</source>
        <translation>Click to start sharing</translation>
    </message>
    <message>
        <source>close</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>delay</source>
        <translation>Latency</translation>
    </message>
    <message>
        <source>excellent</source>
        <translation>Excellent</translation>
    </message>
    <message>
        <source>feedback</source>
        <translation>Feedback</translation>
    </message>
    <message>
        <source>frame_rate</source>
        <translation>Frame rate</translation>
    </message>
    <message>
        <source>good</source>
        <translation>Good</translation>
    </message>
    <message>
        <source>log_in</source>
        <translation>Log in</translation>
    </message>
    <message>
        <source>log_out</source>
        <translation>Log out</translation>
    </message>
    <message>
        <source>mic_unplugged</source>
        <translation>Microphone is unplugged</translation>
    </message>
    <message>
        <source>microphone</source>
        <translation>Mic</translation>
    </message>
    <message>
        <source>more_scenarios</source>
        <translation>More scenarios are coming soon</translation>
    </message>
    <message>
        <source>network_link_down</source>
        <translation>No internet connection. Connect to the internet and ty again.</translation>
    </message>
    <message>
        <source>network_messsage_101</source>
        <translation>Service request failed</translation>
    </message>
    <message>
        <source>network_messsage_406</source>
        <translation>Number of users exceeded the limit</translation>
    </message>
    <message>
        <source>network_messsage_422</source>
        <translation>Room has been closed</translation>
    </message>
    <message>
        <source>network_messsage_430</source>
        <translation>Your comment may be uncomfortable to others. Please rethink before posting</translation>
    </message>
    <message>
        <source>network_messsage_440</source>
        <translation>Verification failed. Please click Resend and try again</translation>
    </message>
    <message>
        <source>network_messsage_441</source>
        <translation>Wrong code. Please click Resend and try again</translation>
    </message>
    <message>
        <source>network_messsage_450</source>
        <translation>Login has expired. Please try to log in again</translation>
    </message>
    <message>
        <source>network_messsage_472</source>
        <translation>Number of co-hosts exceeded the limit</translation>
    </message>
    <message>
        <source>network_messsage_500</source>
        <translation>System busy. Please try again later</translation>
    </message>
    <message>
        <source>network_messsage_504</source>
        <translation>Pass host control failed</translation>
    </message>
    <message>
        <source>network_messsage_702</source>
        <translation>Generating token failed. Please try again</translation>
    </message>
    <message>
        <source>network_status</source>
        <translation>Network status</translation>
    </message>
    <message>
        <source>new_camera_plugin</source>
        <translation>New camera is plugged in</translation>
    </message>
    <message>
        <source>new_mic_plugin</source>
        <translation>New microphone is plugged in</translation>
    </message>
    <message>
        <source>ok</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>only_supports_chinese_letters_numbers</source>
        <translation>No more than 18 characters with a mix of Chinese, letters and numbers</translation>
    </message>
    <message>
        <source>operation_failed_message</source>
        <translation>Please try again</translation>
    </message>
    <message>
        <source>please_enter_user_nickname</source>
        <translation>Please enter your username</translation>
    </message>
    <message>
        <source>privacy_policy</source>
        <translation>Privacy Policy</translation>
    </message>
    <message>
        <source>request_failed</source>
        <translation>Request failed. Please retry</translation>
    </message>
    <message>
        <source>resolution</source>
        <translation>Resolution</translation>
    </message>
    <message>
        <source>sdk_version_vxxx</source>
        <translation>SDK Version %1</translation>
    </message>
    <message>
        <source>settings</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>terms_service</source>
        <translation>Terms of Service</translation>
    </message>
    <message>
        <source>user_name</source>
        <translation>Username</translation>
    </message>
</context>
<context>
    <name>LoginWidget</name>
    <message>
        <source>agree_service_privacy</source>
        <translation>Agree to our %1 and acknowledge that you have read our %2</translation>
    </message>
    <message>
        <source>log_in</source>
        <translation>Log in</translation>
    </message>
    <message>
        <source>only_supports_chinese_letters_numbers</source>
        <translation>No more than 18 characters with a mix of Chinese, letters and numbers</translation>
    </message>
    <message>
        <source>please_enter_user_nickname</source>
        <translation>Please enter your username</translation>
    </message>
</context>
<context>
    <name>FeedBackWidget</name>
    <message>
        <source>(multiple_choices_required)</source>
        <translation>(Multiple choices)</translation>
    </message>
    <message>
        <source>(required)</source>
        <translation>(Required)</translation>
    </message>
    <message>
        <source>complete_require_field</source>
        <translation>Please fill in all required items</translation>
    </message>
    <message>
        <source>contact_you</source>
        <translation>Would you like us to contact you</translation>
    </message>
    <message>
        <source>description_suggestions</source>
        <translation>Problem description or suggestions</translation>
    </message>
    <message>
        <source>feedback</source>
        <translation>Feedback</translation>
    </message>
    <message>
        <source>feedback_received</source>
        <translation>We've received your feedback</translation>
    </message>
    <message>
        <source>please_describe_feedback</source>
        <translation>Please describe the problem or suggestion in detail. For example: In Interactive Live Streaming, the audience's image freezes within 1 second after the audience becomes guest.</translation>
    </message>
    <message>
        <source>question_scenario</source>
        <translation>Problem scenario</translation>
    </message>
    <message>
        <source>question_type</source>
        <translation>Topic</translation>
    </message>
    <message>
        <source>submit</source>
        <translation>Submit</translation>
    </message>
    <message>
        <source>unwilling</source>
        <translation>No</translation>
    </message>
    <message>
        <source>willing</source>
        <translation>Yes</translation>
    </message>
</context>
</TS>
