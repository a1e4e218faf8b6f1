select
    trip_id,
    bike_id,
    rider_id,
    start_station_id,
    end_station_id,
    started_at,
    ended_at,
    {{ bike_utils.minutes_between('started_at', 'ended_at') }} as duration_minutes
from {{ source('raw', 'trips') }}
where ended_at >= started_at
